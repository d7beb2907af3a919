#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QTcpServer>
#include <QTemporaryDir>

#include "app/services/connectivity_supervisor.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scripted_probe.h"
#include "app/tests/support/stub_powershell.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

// "phase/stage detail|error" with the enum prefixes dropped, plus " R" while recovering.
std::string describe(const ConnectionStatus& s) {
    std::string out = toString(s.phase()).mid(16).toStdString() + "/" + toString(s.stage()).mid(16).toStdString();
    if (s.detail()) out += " " + s.detail()->toStdString();
    if (s.error()) out += " |" + s.error()->toStdString();
    if (s.recovering()) out += " R";
    return out;
}

std::vector<std::string> describe(const QList<ConnectionStatus>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(describe(s));
    return out;
}

const Profile kProfile("p1", "Alpha", "Germany", "Berlin", "127.0.0.1", 443, {}, "preset");

// Everything a successful connect publishes, its first connectivity check included.
const std::vector<std::string> kConnectSequence{
    "connecting/startingEngine Starting VPN core",
    "connecting/creatingTunnel Creating tunnel",
    "connecting/applyingRoutes Applying routes",
    "connecting/applyingFirewall Applying firewall rules",
    "connected/none Connected",
    "connected/applyingDns Applying DNS protection",
    "connected/verifyingConnectivity Verifying connectivity",
    "connected/none Connected",
};

using test::ScriptedProbe;

class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest()
        : _api({.baseUrl = _core.baseUrl(),
                .coreDir = _noCore.path(),
                .coreProgram = test::thisProgram(),
                .requestLimit = 2s,
                .connectLimit = 2s,
                .clock = &_clock}),
          _vpn(_api),
          _protection(_api) {
        _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})"));
        _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        _core.on("GET", "/api/settings",
                 FakeReply::json(200, R"({"killSwitchEnabled":true,"dnsProtectionEnabled":true,"tunDns":null})"));
        _core.on("POST", "/api/settings", FakeReply::json(200, "{}"));
        _powershell.replyAll("0");
    }

    ~SupervisorTest() override {
        if (_supervisor) {
            if (_supervisor->currentStatus().phase() != ConnectionPhase::disconnected) run(_supervisor->disconnect());
            EXPECT_TRUE(test::spinUntil([&] { return _supervisor->backgroundTasks() == 0; }));
        }
    }

    ConnectivitySupervisor& supervisor(SupervisorOptions options = {}, bool realProbe = false) {
        options.clock = &_clock;
        if (!realProbe) options.probe = [this] { return _probe(); };
        if (options.monitorInterval == 6s) options.monitorInterval = 1h;  // only tests of the monitor tick
        _supervisor = std::make_unique<ConnectivitySupervisor>(_vpn, _protection, std::move(options));
        QObject::connect(_supervisor.get(), &ConnectivitySupervisor::statusPublished,
                         [this](const ConnectionStatus& s) { _heard.push_back(describe(s)); });
        return *_supervisor;
    }

    void settle() {
        EXPECT_TRUE(test::spinUntil([&] { return _supervisor->backgroundTasks() == 0; }));
        // The statuses published meanwhile wait in the event queue: deliver them now.
        QCoreApplication::sendPostedEvents();
    }

    FakeCore _core;
    QTemporaryDir _noCore;
    test::FakeClock _clock;
    CoreApiService _api;
    VpnService _vpn;
    test::StubPowerShell _powershell;
    NetworkProtectionService _protection;
    ScriptedProbe _probe;
    std::vector<std::string> _heard;

private:
    std::unique_ptr<ConnectivitySupervisor> _supervisor;
};

TEST_F(SupervisorTest, FailedConnectPublishesTheErrorAndStartsNoMonitor) {
    _core.on("POST", "/api/connect", FakeReply::json(400, R"({"error":"already connected or connecting"})"));
    auto& s = supervisor({.monitorInterval = 20ms});
    EXPECT_FALSE(run(s.connectProfile(kProfile)));
    EXPECT_TRUE(test::spinUntil([&] { return _heard.size() >= 3; }));
    test::spinFor(100ms);  // room for a monitor tick that must not come
    const std::vector<std::string> expected{
        "connecting/startingEngine Starting VPN core",
        "connecting/creatingTunnel Creating tunnel",
        "error/none |Failed to start VPN",
    };
    EXPECT_EQ(describe(s.history()), expected);
    EXPECT_EQ(_heard, expected);
    EXPECT_EQ(_probe.calls(), 0);
    EXPECT_EQ(_vpn.lastError(), QString("Failed to start VPN"));
}

TEST_F(SupervisorTest, SuccessfulConnectSequence) {
    auto& s = supervisor();
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    // Everything up to the first step of the post-connect checks is out when the call returns.
    const std::vector<std::string> atReturn{
        "connecting/startingEngine Starting VPN core",
        "connecting/creatingTunnel Creating tunnel",
        "connecting/applyingRoutes Applying routes",
        "connecting/applyingFirewall Applying firewall rules",
        "connected/none Connected",
        "connected/applyingDns Applying DNS protection",
    };
    EXPECT_EQ(describe(s.history()), atReturn);
    settle();
    // The check passed: the connection is settled, no step is under way any more.
    auto all = atReturn;
    all.push_back("connected/verifyingConnectivity Verifying connectivity");
    all.push_back("connected/none Connected");
    EXPECT_EQ(describe(s.history()), all);
    EXPECT_EQ(_heard, all);
    EXPECT_EQ(_probe.calls(), 1);
    EXPECT_EQ(s.currentStatus().displayText(), "Connected");
    const auto requests = _core.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"id":"p1"})");
    EXPECT_EQ(requests[1].target, "/api/settings");
    EXPECT_EQ(_powershell.calls().size(), 2u);  // the two rule probes
}

TEST_F(SupervisorTest, MonitorRecoversAfterTwoFailedProbesInARow) {
    auto& s = supervisor({.monitorInterval = 30ms});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    // The post-connect check and the first ticks find the connection healthy; then the ticks
    // see: fail, ok, fail, fail -> recovery, whose probe succeeds.
    ASSERT_TRUE(test::spinUntil([&] { return s.history().size() == 8; }));
    _probe.push({false, true, false, false, true});
    ASSERT_TRUE(test::spinUntil([&] { return s.currentStatus().recovering() || s.history().size() > 8; }));
    ASSERT_TRUE(test::spinUntil([&] { return s.currentStatus().detail() == QString("Connected"); }));
    std::vector<std::string> tail = describe(s.history());
    ASSERT_EQ(tail[7], "connected/none Connected");
    tail.erase(tail.begin(), tail.begin() + 8);
    const std::vector<std::string> expected{
        "reconnecting/startingEngine Connectivity lost R",
        "reconnecting/applyingFirewall Re-applying protection (1/3) R",
        "reconnecting/creatingTunnel Restarting tunnel R",
        "reconnecting/verifyingConnectivity Checking connectivity R",
        "connected/none Connected",
    };
    EXPECT_EQ(tail, expected);
    EXPECT_FALSE(s.isRecovering());
    EXPECT_EQ(_clock.sleeps(), std::vector<std::chrono::milliseconds>{600ms});
}

TEST_F(SupervisorTest, RecoveryGivesUpAfterThreeAttempts) {
    _core.on("GET", "/api/settings",
             FakeReply::json(200, R"({"killSwitchEnabled":false,"dnsProtectionEnabled":true,"tunDns":["9.9.9.9"]})"));
    auto& s = supervisor();
    _probe.push({false, false, false, false});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();

    std::vector<std::string> tail = describe(s.history());
    tail.erase(tail.begin(), tail.begin() + 7);
    std::vector<std::string> expected{"reconnecting/startingEngine Initial connectivity check failed R"};
    for (int n = 1; n <= 3; ++n) {
        expected.push_back("reconnecting/applyingFirewall Re-applying protection (" + std::to_string(n) + "/3) R");
        expected.push_back("reconnecting/creatingTunnel Restarting tunnel R");
        expected.push_back("reconnecting/verifyingConnectivity Checking connectivity R");
    }
    expected.push_back("error/none |Recovery failed");
    EXPECT_EQ(tail, expected);
    EXPECT_FALSE(s.isRecovering());

    // 600 ms before each reconnect and 1, 2 and 4 s after each failed probe.
    EXPECT_EQ(_clock.sleeps(), (std::vector<std::chrono::milliseconds>{600ms, 1s, 600ms, 2s, 600ms, 4s}));
    EXPECT_GE(_clock.elapsed(), 3 * 600ms + 7s);

    // Each attempt sends back the settings it read, then restarts the tunnel; after the last
    // one the tunnel is taken down and the core asked whether it holds the network. None of these
    // disconnects is the user's: each names its reason.
    EXPECT_EQ(_core.count("GET", "/api/settings"), 4);
    EXPECT_EQ(_core.count("POST", "/api/settings"), 9);
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 4);
    EXPECT_EQ(_core.count("POST", "/api/connect"), 4);
    const auto requests = _core.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2].target, "/api/disconnect");
    EXPECT_EQ(requests.back().target, "/api/status");
    for (const auto& r : requests) {
        if (r.target == "/api/disconnect") {
            EXPECT_EQ(r.body, R"({"reason":"reconnect"})");
        }
    }
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
    std::vector<std::string> posted;
    for (const auto& r : _core.requests()) {
        if (r.method == "POST" && r.target == "/api/settings" && posted.size() < 3) posted.push_back(r.body);
    }
    EXPECT_EQ(posted, (std::vector<std::string>{R"({"killSwitchEnabled":false})", R"({"dnsProtectionEnabled":true})",
                                                R"({"tunDns":["9.9.9.9"]})"}));

    // The user's next connect is not refused as already connected.
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    EXPECT_EQ(_core.count("POST", "/api/connect"), 5);
}

// A recovery that gives up takes the tunnel down without the user's word and asks the core what
// it holds. Held (the kill switch on): "Recovery failed" says so in its detail, and the user's
// disconnect (quitting) is sent although no tunnel is up, to let the hold go. Not held: the same
// error without the detail, and nothing is left for the user's disconnect to send.
TEST_F(SupervisorTest, ARecoveryThatGivesUpEndsAsTheCoreHoldsTheNetwork) {
    const struct {
        const char* name;
        FakeReply status;
        std::string end;
        int userDisconnects;
    } cases[] = {
        {"held", FakeReply::json(200, R"({"state":"disconnected","killSwitchHold":true})"),
         "error/none The kill switch blocks all traffic until you connect again or turn it off. |Recovery failed", 1},
        {"nothing held", FakeReply::json(200, R"({"state":"disconnected"})"), "error/none |Recovery failed", 0},
    };
    auto& s = supervisor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _core.on("GET", "/api/status", c.status);
        _probe.push({false, false, false, false});
        EXPECT_TRUE(run(s.connectProfile(kProfile)));
        settle();
        EXPECT_EQ(describe(s.currentStatus()), c.end);
        EXPECT_EQ(_vpn.state(), VpnState::disconnected);
        EXPECT_EQ(_vpn.mayHold(), c.userDisconnects == 1);

        const auto before = _core.requests().size();
        EXPECT_EQ(run(s.disconnect()), c.userDisconnects == 1);
        const auto requests = _core.requests();
        std::vector<std::string> sent;
        for (auto i = before; i < requests.size(); ++i) sent.push_back(requests[i].target + " " + requests[i].body);
        EXPECT_EQ(sent, std::vector<std::string>(c.userDisconnects, "/api/disconnect "));
        EXPECT_FALSE(_vpn.mayHold());
        EXPECT_EQ(describe(s.currentStatus()), "disconnected/none Disconnected");
    }
}

TEST_F(SupervisorTest, RecoveryEndsAtACoreThatDoesNotAnswerAndCanRunAgain) {
    auto& s = supervisor();
    _core.on("POST", "/api/settings", FakeReply::closeWithoutAnswer());
    _probe.push({false});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();
    EXPECT_FALSE(s.isRecovering());
    // The recovery takes the tunnel down and gives up; the error then ends the post-connect
    // checks quietly.
    const auto history = describe(s.history());
    EXPECT_EQ(std::vector<std::string>(history.end() - 2, history.end()),
              (std::vector<std::string>{"reconnecting/applyingFirewall Re-applying protection (1/3) R",
                                        "error/none |Recovery failed"}));
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);

    // A new connect goes ahead without a disconnect first, and its own recovery runs.
    _core.on("POST", "/api/settings", FakeReply::json(200, "{}"));
    _probe.push({false, true});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();
    EXPECT_EQ(describe(s.currentStatus()), "connected/none Connected");
}

// A recovery that a monitor tick started and that fails on the core ends that tick; the failure
// goes to the debug output only.
TEST_F(SupervisorTest, FailedRecoveryEndsTheMonitorTickOnTheDebugOutput) {
    static QStringList debugLines;
    debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { debugLines.append(text); });
    auto& s = supervisor({.monitorInterval = 30ms});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    ASSERT_TRUE(test::spinUntil([&] { return s.history().size() == 8; }));
    _core.on("POST", "/api/settings", FakeReply::closeWithoutAnswer());
    _probe.push({false, false});
    EXPECT_TRUE(test::spinUntil([&] { return !debugLines.isEmpty(); }));
    qInstallMessageHandler(previous);
    ASSERT_EQ(debugLines.size(), 1);
    EXPECT_TRUE(debugLines[0].startsWith("Connectivity monitor failed: POST /api/settings: "))
        << debugLines[0].toStdString();
    EXPECT_FALSE(s.isRecovering());
    EXPECT_EQ(describe(s.currentStatus()), "error/none |Recovery failed");
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
}

TEST_F(SupervisorTest, DisconnectStopsARecoveryAndTheTunnelStaysDown) {
    auto& s = supervisor();
    _probe.push({false});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    // The recovery's reconnect is slow; the user disconnects while it is under way.
    _core.on("POST", "/api/connect", FakeReply::json(200, "{}").after(300ms));
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("POST", "/api/connect") == 2; }));
    EXPECT_TRUE(run(s.disconnect()));
    // At once, while the overtaken recovery still waits for its reconnect: a recovery of the
    // next connection must not be refused meanwhile.
    EXPECT_FALSE(s.isRecovering());
    settle();

    EXPECT_EQ(describe(s.currentStatus()), "disconnected/none Disconnected");
    EXPECT_FALSE(s.isRecovering());
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
    // Recovery's own disconnect, the user's, and the one undoing the late reconnect.
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 3);
    EXPECT_EQ(_core.requests().back().target, "/api/disconnect");
    for (const auto& line : describe(s.history())) EXPECT_EQ(line.find("Checking connectivity"), std::string::npos);
}

TEST_F(SupervisorTest, DisconnectDuringASlowConnectLeavesTheTunnelDown) {
    _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})").after(300ms));
    auto& s = supervisor();
    auto connecting = s.connectProfile(kProfile);
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("POST", "/api/connect") == 1; }));
    EXPECT_TRUE(run(s.disconnect()));
    EXPECT_FALSE(run(std::move(connecting)));
    settle();

    const std::vector<std::string> expected{
        "connecting/startingEngine Starting VPN core",
        "connecting/creatingTunnel Creating tunnel",
        "disconnecting/none Disconnecting",
        "disconnected/none Disconnected",
    };
    EXPECT_EQ(describe(s.history()), expected);
    EXPECT_EQ(_heard, expected);
    EXPECT_EQ(_probe.calls(), 0);
    // The tunnel that came up after the user's disconnect is taken down again.
    EXPECT_EQ(_vpn.state(), VpnState::disconnected);
    const auto requests = _core.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/api/connect");
    EXPECT_EQ(requests[2].target, "/api/disconnect");
}

TEST_F(SupervisorTest, SlowDisconnectOvertakenByAConnectLeavesTheConnectsStatus) {
    auto& s = supervisor();
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();
    _core.on("POST", "/api/disconnect", FakeReply::json(200, "{}").after(300ms));
    auto disconnecting = s.disconnect();
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("POST", "/api/disconnect") == 1; }));
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    EXPECT_TRUE(run(std::move(disconnecting)));
    settle();

    std::vector<std::string> expected = kConnectSequence;
    expected.push_back("disconnecting/none Disconnecting");
    expected.insert(expected.end(), kConnectSequence.begin(), kConnectSequence.end());
    EXPECT_EQ(describe(s.history()), expected);
    EXPECT_EQ(_heard, expected);
}

TEST_F(SupervisorTest, DisconnectIsBoundedAndAlwaysEndsDisconnected) {
    auto& s = supervisor({.disconnectLimit = 200ms});
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();
    _core.on("POST", "/api/disconnect", FakeReply::json(200, "{}").after(600ms));
    _heard.clear();
    EXPECT_FALSE(run(s.disconnect()));
    const std::vector<std::string> ended{"disconnecting/none Disconnecting", "disconnected/none Disconnected"};
    EXPECT_TRUE(test::spinUntil([&] { return _heard == ended; }));
    EXPECT_EQ(_heard, ended);
    // The request is given up with the wait (its connection closed, so a core that has not begun
    // it drops it) rather than left to run behind the user's next choice; that choice is free.
    EXPECT_EQ(_vpn.state(), VpnState::disconnecting);
    EXPECT_TRUE(_vpn.lastError().value_or("").contains("no answer within 200 ms"))
        << _vpn.lastError().value_or("").toStdString();
    _core.on("POST", "/api/disconnect", FakeReply::json(200, "{}"));
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
}

// A protection status that cannot be read (PowerShell will not start) is logged, and the checks
// after a connect go on: the stage moves past "Applying DNS protection" and the connectivity
// check runs.
TEST_F(SupervisorTest, AnUnreadableProtectionStatusDoesNotHoldTheChecks) {
    NetworkProtectionService broken(_api, ProgramCommand{QDir(_noCore.path()).filePath("no-powershell"), {}});
    SupervisorOptions options{.clock = &_clock, .probe = [this] { return _probe(); }};
    options.monitorInterval = 1h;
    ConnectivitySupervisor s(_vpn, broken, options);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    EXPECT_TRUE(test::spinUntil([&] { return s.backgroundTasks() == 0; }));
    qInstallMessageHandler(previous);
    EXPECT_EQ(describe(s.history()), kConnectSequence);
    EXPECT_EQ(_probe.calls(), 1);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].startsWith("ZelkVPN: the protection status could not be read: ")) << warnings[0].toStdString();
    run(s.disconnect());
}

// What the core says of the connection, asked by the statistics loop when it reads zeros: the
// supervisor follows an end made without the app, takes down a dead tunnel the kill switch does
// not hold, and leaves a hold alone (a disconnect would end it).
TEST_F(SupervisorTest, FollowsTheCoresEndOfTheConnection) {
    const char* const kHold = "Connection lost. The kill switch blocks all traffic until you connect again or turn it off.";
    const struct Case {
        FakeReply status;
        bool followed;
        std::string published;
        int disconnects;
    } cases[] = {
        {FakeReply::json(200, R"({"state":"connected"})"), false, "connected/none Connected", 0},
        {FakeReply::json(200, R"({"state":"connecting"})"), false, "connected/none Connected", 0},
        {FakeReply::closeWithoutAnswer(), false, "connected/none Connected", 0},
        {FakeReply::json(200, R"({"state":"disconnected"})"), true, "disconnected/none Disconnected", 0},
        {FakeReply::json(200, R"({"state":"failed"})"), true, "error/none |Connection lost", 1},
        {FakeReply::json(200, R"({"state":"failed","killSwitchHold":true})"), true, std::string("error/none |") + kHold, 0},
        {FakeReply::json(200, R"({"state":"disconnected","killSwitchHold":true})"), true,
         std::string("error/none |") + kHold, 0},
    };
    auto& s = supervisor();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        EXPECT_TRUE(run(s.connectProfile(kProfile)));
        settle();
        _core.on("GET", "/api/status", c.status);
        const int disconnects = _core.count("POST", "/api/disconnect");
        EXPECT_EQ(run(s.followCore()), c.followed ? CoreFollow::ended : CoreFollow::nothing);
        settle();
        EXPECT_EQ(describe(s.currentStatus()), c.published);
        EXPECT_EQ(_core.count("POST", "/api/disconnect") - disconnects, c.disconnects);
        EXPECT_EQ(_vpn.state(), c.followed ? VpnState::disconnected : VpnState::connected);
        // Once followed there is nothing more to follow; else the app's own disconnect ends it.
        if (c.followed) {
            EXPECT_EQ(run(s.followCore()), CoreFollow::nothing);
        } else {
            run(s.disconnect());
        }
    }
    EXPECT_EQ(_vpn.lastError(), std::nullopt);
}

// The app's own disconnect while the question is out owns the end: the answer is not followed.
TEST_F(SupervisorTest, AnOwnDisconnectWhileAskingTheCoreWins) {
    auto& s = supervisor();
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    settle();
    _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"failed"})").after(300ms));
    auto asking = s.followCore();
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("GET", "/api/status") == 1; }));
    EXPECT_TRUE(run(s.disconnect()));
    EXPECT_EQ(run(std::move(asking)), CoreFollow::nothing);
    settle();
    EXPECT_EQ(describe(s.currentStatus()), "disconnected/none Disconnected");
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
}

// With no connection of the app's (disconnected, a failed connect, blocked), a connection the core
// has up that another client made becomes the app's: published connected, its profile the core's,
// watched and recovered with that profile, ended by the app's disconnect. Nothing else is taken:
// a connect still under way, a hold, a state without its profile, a core that does not answer, nor
// anything once a connect of the app's own has begun while the question was out.
TEST_F(SupervisorTest, TakesOverAConnectionAnotherClientMade) {
    const struct Case {
        const char* name;
        FakeReply status;
        std::function<void(ConnectivitySupervisor&)> before;
        bool adopted;
    } cases[] = {
        {"connected, while disconnected", FakeReply::json(200, R"({"state":"connected","profileId":"p9"})"), nullptr, true},
        {"connected, after a failed connect", FakeReply::json(200, R"({"state":"connected","profileId":"p9"})"),
         [](ConnectivitySupervisor& s) { s.markError(); }, true},
        {"connected, while blocked", FakeReply::json(200, R"({"state":"connected","profileId":"p9"})"),
         [](ConnectivitySupervisor& s) { s.markBlocked("Access blocked"); }, true},
        {"connecting", FakeReply::json(200, R"({"state":"connecting","profileId":"p9"})"), nullptr, false},
        {"connected without its profile", FakeReply::json(200, R"({"state":"connected"})"), nullptr, false},
        {"held", FakeReply::json(200, R"({"state":"disconnected","killSwitchHold":true})"), nullptr, false},
        {"failed", FakeReply::json(200, R"({"state":"failed"})"), nullptr, false},
        {"no answer", FakeReply::closeWithoutAnswer(), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& s = supervisor({.monitorInterval = 20ms});
        if (c.before) c.before(s);
        const std::string shown = describe(s.currentStatus());
        _core.on("GET", "/api/status", c.status);
        const int disconnects = _core.count("POST", "/api/disconnect");
        EXPECT_EQ(run(s.followCore()), c.adopted ? CoreFollow::adopted : CoreFollow::nothing);
        settle();
        if (!c.adopted) {
            EXPECT_EQ(describe(s.currentStatus()), shown);
            EXPECT_EQ(_vpn.state(), VpnState::disconnected);
            EXPECT_FALSE(s.connectionProfile());
            continue;
        }
        EXPECT_EQ(describe(s.currentStatus()), "connected/none Connected");
        EXPECT_EQ(_vpn.state(), VpnState::connected);
        ASSERT_TRUE(s.connectionProfile());
        EXPECT_EQ(s.connectionProfile()->id, "p9");
        // Taken: the core is asked whether it is still there, no more whether there is one.
        EXPECT_EQ(run(s.followCore()), CoreFollow::nothing);
        // The monitor watches it: two failed probes start a recovery with the core's profile.
        const int connects = _core.count("POST", "/api/connect");
        _probe.push({false, false});
        ASSERT_TRUE(test::spinUntil([&] { return _core.count("POST", "/api/connect") > connects; }));
        EXPECT_EQ(_core.requests().back().body, R"({"id":"p9"})");
        ASSERT_TRUE(
            test::spinUntil([&] { return s.currentStatus().phase() == ConnectionPhase::connected && !s.isRecovering(); }));
        // The app's disconnect ends it, as the user's word.
        EXPECT_TRUE(run(s.disconnect()));
        EXPECT_EQ(_core.count("POST", "/api/disconnect") - disconnects, 2);  // the recovery's restart, then the user's
        EXPECT_EQ(_core.requests().back().body, "");
        EXPECT_EQ(describe(s.currentStatus()), "disconnected/none Disconnected");
        EXPECT_FALSE(s.connectionProfile());
    }
    // A connect of the app's own made while the question is out wins: the connection the answer
    // names is not taken.
    auto& s = supervisor();
    _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"connected","profileId":"p9"})").after(300ms));
    const int statuses = _core.count("GET", "/api/status");
    auto asking = s.followCore();
    ASSERT_TRUE(test::spinUntil([&] { return _core.count("GET", "/api/status") > statuses; }));
    EXPECT_TRUE(run(s.connectProfile(kProfile)));
    EXPECT_EQ(run(std::move(asking)), CoreFollow::nothing);
    settle();
    ASSERT_TRUE(s.connectionProfile());
    EXPECT_EQ(s.connectionProfile()->id, "p1");
    EXPECT_EQ(s.currentStatus().phase(), ConnectionPhase::connected);
}

// The user's disconnect that the core refuses because its connection ended elsewhere just
// before has what it asked for; a refusal of a connection that is still there stays a failure.
TEST_F(SupervisorTest, ARefusedDisconnectAsksTheCoreWhetherTheConnectionIsGone) {
    const struct {
        const char* state;
        bool result;
        VpnState after;
    } cases[] = {
        {R"({"state":"disconnected"})", true, VpnState::disconnected},
        {R"({"state":"connected"})", false, VpnState::disconnecting},
    };
    auto& s = supervisor();
    _core.on("POST", "/api/disconnect", FakeReply::json(400, R"({"error":"not connected"})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        _core.on("GET", "/api/status", FakeReply::json(200, c.state));
        EXPECT_TRUE(run(s.connectProfile(kProfile)));
        settle();
        EXPECT_EQ(run(s.disconnect()), c.result);
        EXPECT_EQ(_vpn.state(), c.after);
        EXPECT_EQ(describe(s.currentStatus()), "disconnected/none Disconnected");
    }
    EXPECT_EQ(_core.count("GET", "/api/status"), 2);
    // Nothing was sent for a disconnect of nothing, and nothing is asked.
    EXPECT_FALSE(run(s.disconnect()));
    EXPECT_EQ(_core.count("GET", "/api/status"), 2);
}

TEST_F(SupervisorTest, MarksAndHistoryCap) {
    auto& s = supervisor();
    EXPECT_EQ(describe(s.currentStatus()), "disconnected/none");
    EXPECT_TRUE(s.history().isEmpty());
    s.markBlocked("Access blocked");
    EXPECT_EQ(describe(s.currentStatus()), "blocked/none |Access blocked");
    for (int i = 0; i < 50; ++i) s.markError();
    EXPECT_EQ(s.history().size(), ConnectivitySupervisor::kHistoryLimit);
    EXPECT_EQ(describe(s.history().front()), "error/none |Connection failed");
    EXPECT_TRUE(test::spinUntil([&] { return _heard.size() >= 51u; }));
    EXPECT_EQ(_heard.size(), 51u);
    EXPECT_EQ(_heard.front(), "blocked/none |Access blocked");
}

TEST_F(SupervisorTest, TcpProbeAgainstALoopbackListener) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost, 0));
    struct Case {
        const char* name;
        quint16 port;
        const char* last;
    };
    const Case cases[] = {
        {"listening", listener.serverPort(), "connected/none Connected"},
        {"closed", test::closedLoopbackPort(), "error/none |Recovery failed"},
    };
    for (const auto& c : cases) {
        auto& s = supervisor({.probeHost = "127.0.0.1", .probePort = c.port, .probeTimeout = 1s}, /*realProbe=*/true);
        EXPECT_TRUE(run(s.connectProfile(kProfile))) << c.name;
        settle();
        EXPECT_EQ(describe(s.currentStatus()), c.last) << c.name;
        run(s.disconnect());
        settle();
    }
}

}  // namespace
}  // namespace zelk::app
