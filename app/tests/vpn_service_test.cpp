#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QTemporaryDir>

#include "app/services/vpn_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

class VpnServiceTest : public ::testing::Test {
protected:
    VpnServiceTest()
        : _api({.baseUrl = _core.baseUrl(),
                .coreDir = _noCore.path(),
                .coreProgram = test::thisProgram(),
                .requestLimit = 30s,
                .connectLimit = 30s,
                .disconnectLimit = 30s,
                .clock = &_clock}),
          _vpn(_api) {}

    // A client of `core` whose limits suit `reply`.
    CoreApiService clientFor(const FakeCore& core, const FakeReply& reply) {
        const auto limit = test::limitFor(reply);
        return CoreApiService({.baseUrl = core.baseUrl(),
                               .coreDir = _noCore.path(),
                               .coreProgram = test::thisProgram(),
                               .requestLimit = limit,
                               .connectLimit = limit,
                               .disconnectLimit = limit,
                               .clock = &_clock});
    }

    void connectOk() {
        _core.once("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})"));
        ASSERT_TRUE(run(_vpn.connectById("p1")));
    }

    FakeCore _core;
    QTemporaryDir _noCore;
    test::FakeClock _clock;
    CoreApiService _api;
    VpnService _vpn;
};

TEST_F(VpnServiceTest, ConnectOutcomes) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool result;
        const char* lastError;  // nullptr: none
    };
    const Case cases[] = {
        {"accepted", FakeReply::json(200, "{}"), true, nullptr},
        {"profile not found", FakeReply::json(404, R"({"error":"profile not found"})"), false, "Failed to start VPN"},
        {"refused", FakeReply::json(400, "{}"), false, "Failed to start VPN"},
        // No core program to start, so the client gives false.
        {"dropped", FakeReply::closeWithoutAnswer(), false, "Failed to start VPN"},
        {"hangs", FakeReply::json(200, "{}").after(3s), false,
         "Connection error: POST /api/connect: no answer within 1000 ms"},
    };
    for (const auto& c : cases) {
        FakeCore fresh;
        fresh.on("POST", "/api/connect", c.reply);
        CoreApiService client = clientFor(fresh, c.reply);
        VpnService service(client);
        EXPECT_EQ(run(service.connectById("p1")), c.result) << c.name;
        EXPECT_EQ(service.state(), c.result ? VpnState::connected : VpnState::disconnected) << c.name;
        if (c.lastError) {
            EXPECT_EQ(service.lastError(), QString(c.lastError)) << c.name;
        } else {
            EXPECT_FALSE(service.lastError().has_value()) << c.name;
        }
    }
}

TEST_F(VpnServiceTest, ConnectIsRefusedWhileConnectingOrConnected) {
    _core.on("POST", "/api/connect", FakeReply::json(200, "{}").after(200ms));
    auto first = _vpn.connectById("p1");
    EXPECT_EQ(_vpn.state(), VpnState::connecting);
    EXPECT_FALSE(run(_vpn.connectById("p2")));  // while connecting
    EXPECT_TRUE(run(std::move(first)));
    EXPECT_FALSE(run(_vpn.connectById("p3")));  // while connected
    EXPECT_EQ(_core.count("POST", "/api/connect"), 1);
    EXPECT_FALSE(_vpn.lastError().has_value());
}

// A connect the core refuses because another client's connection is up, or on its way, is no
// failure: to the same profile the connection is the app's; to another the app changes the server
// as its recovery restarts a tunnel (a reconnect's disconnect, which leaves the kill switch's block
// standing, then the connect); another client's connect under way is waited for. A refusal with no
// connection up stands.
TEST_F(VpnServiceTest, ARefusedConnectJoinsTheConnectionAnotherClientMade) {
    const FakeReply busy = FakeReply::json(400, R"({"error":"already connected or connecting"})");
    const FakeReply ok = FakeReply::json(200, R"({"status":"connected"})");
    const struct Case {
        const char* name;
        std::vector<FakeReply> connects;  // in order
        std::vector<FakeReply> statuses;  // in order
        bool result;
        // The requests after the first connect, "METHOD path body".
        std::vector<std::string> then;
        std::optional<QString> refusal;
        bool mayHold;
    } cases[] = {
        {"the same profile is up",
         {busy},
         {FakeReply::json(200, R"({"state":"connected","profileId":"p1"})")},
         true,
         {"GET /api/status "},
         std::nullopt,
         false},
        {"another profile is up",
         {busy, ok},
         {FakeReply::json(200, R"({"state":"connected","profileId":"p2"})")},
         true,
         {"GET /api/status ", R"(POST /api/disconnect {"reason":"reconnect"})", R"(POST /api/connect {"id":"p1"})"},
         std::nullopt,
         false},
        {"a connect of an older core that names no profile is replaced",
         {busy, ok},
         {FakeReply::json(200, R"({"state":"connected"})")},
         true,
         {"GET /api/status ", R"(POST /api/disconnect {"reason":"reconnect"})", R"(POST /api/connect {"id":"p1"})"},
         std::nullopt,
         false},
        {"another client's connect to the same profile comes up",
         {busy},
         {FakeReply::json(200, R"({"state":"connecting","profileId":"p1"})"),
          FakeReply::json(200, R"({"state":"connected","profileId":"p1"})")},
         true,
         {"GET /api/status ", "GET /api/status "},
         std::nullopt,
         false},
        {"another client's connect fails",
         {busy, ok},
         {FakeReply::json(200, R"({"state":"connecting","profileId":"p2"})"), FakeReply::json(200, R"({"state":"failed"})")},
         true,
         {"GET /api/status ", "GET /api/status ", R"(POST /api/connect {"id":"p1"})"},
         std::nullopt,
         false},
        {"the change of server fails: the core holds the network for the user's word",
         {busy, FakeReply::json(400, R"({"error":"start xray: exec xray.exe: File not found"})")},
         {FakeReply::json(200, R"({"state":"connected","profileId":"p2"})")},
         false,
         {"GET /api/status ", R"(POST /api/disconnect {"reason":"reconnect"})", R"(POST /api/connect {"id":"p1"})"},
         QString("start xray: exec xray.exe: File not found"),
         true},
        {"no connection is up: the refusal stands",
         {FakeReply::json(404, R"({"error":"profile not found"})")},
         {FakeReply::json(200, R"({"state":"disconnected"})")},
         false,
         {"GET /api/status "},
         QString("profile not found"),
         false},
        {"the core's state cannot be read: the refusal stands",
         {busy},
         {FakeReply::json(200, "<html>")},
         false,
         {"GET /api/status "},
         QString("already connected or connecting"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCore fresh;
        for (const FakeReply& r : c.connects) fresh.once("POST", "/api/connect", r);
        for (const FakeReply& r : c.statuses) fresh.once("GET", "/api/status", r);
        fresh.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        CoreApiService client = clientFor(fresh, ok);
        test::FakeClock clock;
        VpnService service(client, &clock);
        EXPECT_EQ(run(service.connectById("p1")), c.result);
        EXPECT_EQ(service.state(), c.result ? VpnState::connected : VpnState::disconnected);
        std::vector<std::string> then;
        const auto requests = fresh.requests();
        for (size_t i = 1; i < requests.size(); ++i)
            then.push_back(requests[i].method + " " + requests[i].path() + " " + requests[i].body);
        EXPECT_EQ(then, c.then);
        EXPECT_EQ(service.lastConnectRefusal(), c.refusal);
        EXPECT_EQ(service.lastError(), c.result ? std::nullopt : std::optional<QString>("Failed to start VPN"));
        EXPECT_EQ(service.mayHold(), c.mayHold);
        // Another client's connect under way is read again after a pause, on the service's clock.
        const bool waited = c.statuses.size() > 1;
        EXPECT_EQ(clock.sleeps().size(), waited ? 1u : 0u);
    }
}

TEST_F(VpnServiceTest, DisconnectOutcomes) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool result;
        VpnState state;
        const char* lastError;
    };
    const Case cases[] = {
        {"accepted", FakeReply::json(200, "{}"), true, VpnState::disconnected, nullptr},
        {"refused", FakeReply::json(400, R"({"error":"not connected"})"), false, VpnState::disconnecting,
         "Failed to stop VPN"},
        {"dropped", FakeReply::closeWithoutAnswer(), false, VpnState::disconnecting, "Failed to stop VPN"},
        // Qt takes an unreadable answer for a dropped connection.
        {"garbage", FakeReply::garbage(), false, VpnState::disconnecting, "Failed to stop VPN"},
        {"hangs", FakeReply::json(200, "{}").after(3s), false, VpnState::disconnecting,
         "Disconnect error: POST /api/disconnect: no answer within 1000 ms"},
    };
    for (const auto& c : cases) {
        FakeCore fresh;
        fresh.on("POST", "/api/connect", FakeReply::json(200, "{}"));
        fresh.on("POST", "/api/disconnect", c.reply);
        CoreApiService client = clientFor(fresh, c.reply);
        VpnService service(client);
        ASSERT_TRUE(run(service.connectById("p1")));
        EXPECT_EQ(run(service.disconnect()), c.result) << c.name;
        EXPECT_EQ(service.state(), c.state) << c.name;
        if (c.lastError) {
            EXPECT_EQ(service.lastError(), QString(c.lastError)) << c.name;
        } else {
            EXPECT_FALSE(service.lastError().has_value()) << c.name;
        }
    }
}

TEST_F(VpnServiceTest, DisconnectWhenNotConnectedSendsNothing) {
    EXPECT_FALSE(run(_vpn.disconnect()));
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
    EXPECT_TRUE(_core.requests().empty());
}

TEST_F(VpnServiceTest, FailedDisconnectStaysDisconnectingButAllowsAConnect) {
    connectOk();
    _core.on("POST", "/api/disconnect", FakeReply::json(400, "{}"));
    EXPECT_FALSE(run(_vpn.disconnect()));
    EXPECT_EQ(_vpn.state(), VpnState::disconnecting);
    // A second disconnect is refused at once and leaves the text alone.
    EXPECT_FALSE(run(_vpn.disconnect()));
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
    EXPECT_EQ(_vpn.lastError(), QString("Failed to stop VPN"));
    // A connect is not refused in the disconnecting state.
    connectOk();
    EXPECT_EQ(_vpn.state(), VpnState::connected);
}

// The app's own restart names its reason, so the core keeps the kill switch's block; the core may
// then hold the network with no tunnel up, so the user's disconnect is still sent (without a
// reason, as always) until the core confirms it, and the next connect takes the hold over.
TEST_F(VpnServiceTest, ARestartsDisconnectLeavesTheUsersDisconnectToBeSent) {
    _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
    // Not up: nothing to restart, nothing sent.
    EXPECT_FALSE(run(_vpn.disconnectToReconnect()));
    EXPECT_TRUE(_core.requests().empty());

    connectOk();
    EXPECT_TRUE(run(_vpn.disconnectToReconnect()));
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
    EXPECT_TRUE(_vpn.mayHold());
    EXPECT_FALSE(run(_vpn.disconnectToReconnect()));
    EXPECT_TRUE(run(_vpn.disconnect()));
    EXPECT_FALSE(_vpn.mayHold());
    EXPECT_FALSE(run(_vpn.disconnect()));

    // A connect after a restart's disconnect has the hold: the user's disconnect is sent for the
    // tunnel, and once.
    connectOk();
    EXPECT_TRUE(run(_vpn.disconnectToReconnect()));
    connectOk();
    EXPECT_FALSE(_vpn.mayHold());
    EXPECT_TRUE(run(_vpn.disconnect()));
    EXPECT_FALSE(run(_vpn.disconnect()));

    std::vector<std::string> bodies;
    for (const auto& r : _core.requests()) {
        if (r.target == "/api/disconnect") bodies.push_back(r.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{R"({"reason":"reconnect"})", "", R"({"reason":"reconnect"})", ""}));

    // The user's disconnect while a restart's is still under way is sent as well.
    connectOk();
    _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})").after(300ms));
    auto restarting = _vpn.disconnectToReconnect();
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("POST", "/api/disconnect") == 5; }));
    EXPECT_TRUE(run(_vpn.disconnect()));
    EXPECT_TRUE(run(std::move(restarting)));
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 6);
    EXPECT_EQ(_core.requests().back().body, "");
}

TEST_F(VpnServiceTest, DisconnectWhileConnectingGoesAhead) {
    _core.on("POST", "/api/connect", FakeReply::json(200, "{}").after(300ms));
    _core.on("POST", "/api/disconnect", FakeReply::json(400, R"({"error":"not connected"})"));
    auto connecting = _vpn.connectById("p1");
    EXPECT_FALSE(run(_vpn.disconnect()));
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
    // The connect that was under way still ends in its own state.
    EXPECT_TRUE(run(std::move(connecting)));
    EXPECT_EQ(_vpn.state(), VpnState::connected);
}

// A connect the core was too busy to take waits to be sent again; the user disconnects (or
// connects anew) meanwhile: that newer choice stands, and the old connect is never sent again.
TEST_F(VpnServiceTest, ABusyConnectIsNotSentAgainBehindANewerChoice) {
    FakeReply busy = FakeReply::json(503, R"({"error":"server busy"})");
    busy.headers.emplace_back("Retry-After", "1");
    _core.once("POST", "/api/connect", busy);
    _core.on("POST", "/api/connect", FakeReply::json(200, "{}"));
    _core.on("POST", "/api/disconnect", FakeReply::json(400, R"({"error":"not connected"})"));
    std::optional<QCoro::Task<bool>> disconnecting;
    _clock.onSleep([&](std::chrono::milliseconds) { disconnecting.emplace(_vpn.disconnect()); });
    EXPECT_FALSE(run(_vpn.connectById("p1")));
    ASSERT_TRUE(disconnecting.has_value());
    EXPECT_FALSE(run(std::move(*disconnecting)));
    EXPECT_EQ(_core.count("POST", "/api/connect"), 1);
    EXPECT_EQ(_clock.sleeps(), std::vector<std::chrono::milliseconds>{1s});
}

TEST_F(VpnServiceTest, StatsComeFromTheCoreOrAreZero) {
    _core.once("GET", "/api/stats", FakeReply::json(200, R"({"bytes_received":20,"bytes_sent":10,"connection_time":7})"));
    EXPECT_EQ(run(_vpn.getStats()), (ConnectionStats{10, 20, 0, 0, 7, 0}));
    _core.once("GET", "/api/stats", FakeReply::json(500, R"({"error":"interface not found"})"));
    EXPECT_EQ(run(_vpn.getStats()), ConnectionStats::empty());
    _core.once("GET", "/api/stats", FakeReply::garbage());
    EXPECT_EQ(run(_vpn.getStats()), ConnectionStats::empty());
}

}  // namespace
}  // namespace zelk::app
