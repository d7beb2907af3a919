// The API object with the parts it drives replaced by recording fakes: the connection
// engine and the TUN platform are not in this build, so the routes' success paths and the
// settings hand-over are checked here.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/base/duration.h"
#include "common/base/strings.h"
#include "common/log/log.h"
#include "core/api/api_server.h"

namespace zelk::api {
namespace {

namespace fsys = std::filesystem;
using Calls = std::vector<std::string>;

std::string listText(const std::vector<std::string>& v) { return "[" + join(v, ",") + "]"; }

// One log shared by both fakes, so orchestrator and platform calls land in a single sequence and
// the tests can check their relative order.
struct Recorder {
    Calls calls;
};

// Records each call by name and argument; the public fields let a test set its state, profile and
// failures directly instead of driving a real connection.
class FakeOrchestrator final : public orchestrator::Orchestrator {
public:
    explicit FakeOrchestrator(Recorder& rec) : rec_(rec) {}
    // A non-empty connectError makes Connect fail after recording it, leaving the state and
    // profile id as they were.
    Status Connect(const profile::Profile& p) override {
        rec_.calls.push_back("Connect(" + p.ID + ")");
        if (!connectError.empty()) return Error(connectError);
        profileId = std::make_shared<const std::string>(p.ID);
        state = orchestrator::State::Connected;
        return {};
    }
    // The state becomes Disconnected before disconnectError is checked, so a failing disconnect
    // still leaves the fake disconnected; only DisconnectReason::User records manual=true.
    Status Disconnect(orchestrator::DisconnectReason why) override {
        rec_.calls.push_back(std::string("Disconnect(manual=") +
                             (why == orchestrator::DisconnectReason::User ? "true" : "false") + ")");
        state = orchestrator::State::Disconnected;
        if (!disconnectError.empty()) return Error(disconnectError);
        return {};
    }
    orchestrator::State State() const override { return state; }
    std::shared_ptr<const std::string> ProfileId() const override { return profileId; }
    // Records the DNS list it was given and then always fails; the hand-over cases still expect
    // SetDefaults and SetDnsOptions after it, so the settings route goes on past this error.
    Status UpdatePlatformOptions(const config::PrepareOptions& o) override {
        rec_.calls.push_back("UpdatePlatformOptions(" + listText(o.TunDNS) + ")");
        return Error("cannot update platform options while connected");
    }

    orchestrator::State state = orchestrator::State::Disconnected;
    std::shared_ptr<const std::string> profileId;
    std::string connectError;
    std::string disconnectError;

private:
    Recorder& rec_;
};

// One object stands in for three interfaces; SetUp hands the same instance to deps.plat,
// deps.builder and deps.stats, so all their calls share the recorder.
class FakePlatform final : public PlatformControl, public DnsOptionsTarget, public InterfaceStats {
public:
    explicit FakePlatform(Recorder& rec) : rec_(rec) {}
    Status SetKillSwitchEnabled(bool on) override { return record("SetKillSwitchEnabled", on); }
    Status SetDNSProtectionEnabled(bool on) override { return record("SetDNSProtectionEnabled", on); }
    void SetDefaults(const config::PrepareOptions& o) override {
        rec_.calls.push_back("SetDefaults(" + listText(o.TunDNS) + ")");
    }
    // Returning cleanupWorkEnds lets a test make the restore outlast its limit; the limit is
    // recorded through formatDuration, which the disconnect test shows as "30s".
    bool WaitForCleanupWork(std::chrono::milliseconds limit) override {
        rec_.calls.push_back("WaitForCleanupWork(" + formatDuration(limit) + ")");
        return cleanupWorkEnds;
    }
    void SetDnsOptions(const config::ProxyDnsOptions& o) override {
        rec_.calls.push_back("SetDnsOptions(" + listText(o.DNSServers) + "," + (o.EnableLocalDNS ? "local" : "-") + ")");
    }
    // The first counter, 5368709120, is above 2^32, so any 32-bit narrowing on the way to the JSON
    // would show; the stats test reads it back as bytes_sent and 42 as bytes_received.
    Result<InterfaceCounters> InterfaceStatsByName(const std::string& name) override {
        rec_.calls.push_back("InterfaceStatsByName(" + name + ")");
        if (!statsError.empty()) return Error(statsError);
        return InterfaceCounters{5'368'709'120ull, 42};
    }

    bool KillSwitchHolds() const override { return holds; }
    // Reports whether a hold was in place and clears it; the call is recorded even when there was
    // none.
    bool ReleaseHold() override {
        rec_.calls.push_back("ReleaseHold");
        const bool was = holds;
        holds = false;
        return was;
    }

    std::string statsError;
    bool cleanupWorkEnds = true;
    bool holds = false;

private:
    // Formats calls as "Name(true)" or "Name(false)" and always succeeds.
    Status record(const char* what, bool on) {
        rec_.calls.push_back(std::string(what) + "(" + (on ? "true" : "false") + ")");
        return {};
    }
    Recorder& rec_;
};

class ApiServerTest : public ::testing::Test {
protected:
    // The directory name carries the pid so separate test processes do not share files; remove_all
    // first clears anything left by an earlier run with the same pid.
    void SetUp() override {
        dir_ = fsys::temp_directory_path() / ("zelk-api-" + std::to_string(::getpid()));
        fsys::remove_all(dir_);
        fsys::create_directories(dir_);
        ::setenv("XDG_DATA_HOME", (dir_ / "keys").c_str(), 1);
        // Built after XDG_DATA_HOME is set, so anything it keeps under that variable stays inside
        // the test directory that TearDown removes.
        protector_ = std::move(makeUserDataProtector().value());
        store_ = std::make_unique<store::FileStore>(dir_ / "profiles.dat", *protector_);

        profile::Profile p;
        // The 32-character id that the connect bodies in the tests send.
        p.ID = "00000000000000000000000000000001";
        p.Name = "one";
        apiServer::Deps deps;
        deps.store = store_.get();
        deps.settingsPath = dir_ / "settings.json";
        deps.plat = &platform_;
        deps.builder = &platform_;
        deps.stats = &platform_;
        // Computed from deps.cfg and deps.settings while they still hold their defaults, before
        // deps is moved into the server.
        deps.platOpt = config::platformOptions(deps.cfg, deps.settings);
        deps.profiles = {p};
        deps.orch = &orch_;
        // deps holds raw pointers to store_, platform_ and orch_; those members must live at least
        // as long as api_.
        api_ = std::make_unique<apiServer>(std::move(deps));
        api_->registerRoutes(router_);
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        fsys::remove_all(dir_);
    }
    // Dispatches straight through the router, so routes are exercised without a socket or HTTP
    // parsing.
    Response call(const std::string& method, const std::string& path, const std::string& body = "") {
        Request r;
        r.method = method;
        r.path = path;
        r.body = body;
        return router_.dispatch(r);
    }

    fsys::path dir_;
    std::unique_ptr<DataProtector> protector_;
    std::unique_ptr<store::FileStore> store_;
    // Declaration order matters: rec_ comes before the fakes that keep a reference to it, and api_
    // is declared last, so it is destroyed before the objects it points to.
    Recorder rec_;
    FakeOrchestrator orch_{rec_};
    FakePlatform platform_{rec_};
    Router router_;
    std::unique_ptr<apiServer> api_;
};

// The app's network clean-up runs unless the core owns the network: a hold the kill switch keeps
// after a connection has ended is said in the status, a connection under way needs no word.
TEST_F(ApiServerTest, StatusSaysWhenTheKillSwitchHoldsTheNetwork) {
    // A hold while disconnected adds killSwitchHold to the status; once connected the field is
    // absent even though holds is still true, and clearing holds after the disconnect removes it
    // again.
    platform_.holds = true;
    EXPECT_EQ(call("GET", "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    call("POST", "/api/connect", R"({"id":"00000000000000000000000000000001"})");
    EXPECT_EQ(call("GET", "/api/status").body,
              "{\"state\":\"connected\",\"profileId\":\"00000000000000000000000000000001\"}\n");
    call("POST", "/api/disconnect");
    platform_.holds = false;
    EXPECT_EQ(call("GET", "/api/status").body, "{\"state\":\"disconnected\"}\n");
}

// A connection under way or up names its profile, whichever client made it: the one the orchestrator
// names now, also after a connect to another profile; a settled state names none.
TEST_F(ApiServerTest, StatusNamesTheProfileOfTheConnection) {
    const std::string first = "00000000000000000000000000000001";
    const std::string second = "00000000000000000000000000000002";
    const struct {
        orchestrator::State state;
        const char* profile;  // nullptr: none named
        std::string body;
    } cases[] = {
        {orchestrator::State::Disconnected, nullptr, "{\"state\":\"disconnected\"}\n"},
        {orchestrator::State::Connecting, nullptr, "{\"state\":\"connecting\"}\n"},
        {orchestrator::State::Connecting, first.c_str(), "{\"state\":\"connecting\",\"profileId\":\"" + first + "\"}\n"},
        {orchestrator::State::Connected, first.c_str(), "{\"state\":\"connected\",\"profileId\":\"" + first + "\"}\n"},
        {orchestrator::State::Connected, second.c_str(), "{\"state\":\"connected\",\"profileId\":\"" + second + "\"}\n"},
        {orchestrator::State::Connecting, second.c_str(), "{\"state\":\"connecting\",\"profileId\":\"" + second + "\"}\n"},
        {orchestrator::State::Failed, second.c_str(), "{\"state\":\"failed\"}\n"},
        {orchestrator::State::Disconnected, second.c_str(), "{\"state\":\"disconnected\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        orch_.state = c.state;
        // A null pointer means the orchestrator names no profile, which gives the body without
        // profileId.
        orch_.profileId = c.profile ? std::make_shared<const std::string>(c.profile) : nullptr;
        EXPECT_EQ(call("GET", "/api/status").body, c.body);
        // A second read of the same state must give the same body.
        EXPECT_EQ(call("GET", "/api/status").body, c.body);  // the answer kept for it
    }
}

TEST_F(ApiServerTest, ConnectStatsAndDisconnect) {
    Response r = call("POST", "/api/connect", R"({"id":"00000000000000000000000000000001"})");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(call("GET", "/api/status").body,
              "{\"state\":\"connected\",\"profileId\":\"00000000000000000000000000000001\"}\n");
    // connection_time stays 0 here because the connect and the read happen at once.
    EXPECT_EQ(call("GET", "/api/stats").body, "{\"bytes_received\":42,\"bytes_sent\":5368709120,\"connection_time\":0}\n");

    // The error text contains quotes, which the 500 body must escape as \".
    platform_.statsError = "interface with prefix \"ZelkVPN\" not found";
    r = call("GET", "/api/stats");
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "{\"error\":\"interface with prefix \\\"ZelkVPN\\\" not found\"}\n");

    r = call("POST", "/api/disconnect");
    EXPECT_EQ(r.body, "{\"status\":\"disconnected\"}\n");
    // Both stats reads ask for the interface named ZelkVPN, and the manual disconnect is followed
    // by the wait for clean-up with its 30 s limit.
    EXPECT_EQ(rec_.calls, (Calls{"Connect(00000000000000000000000000000001)", "InterfaceStatsByName(ZelkVPN)",
                                 "InterfaceStatsByName(ZelkVPN)", "Disconnect(manual=true)", "WaitForCleanupWork(30s)"}));
    // Once disconnected, stats report zero counters.
    EXPECT_EQ(call("GET", "/api/stats").body, "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0}\n");
}

TEST_F(ApiServerTest, FailuresPassTheOrchestratorsText) {
    orch_.connectError = "start xray: no such file";
    Response r = call("POST", "/api/connect", R"({"id":"00000000000000000000000000000001"})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "{\"error\":\"start xray: no such file\"}\n");

    // Set to Connected so the disconnect route has a connection to end and reaches the failing
    // Disconnect.
    orch_.state = orchestrator::State::Connected;
    orch_.disconnectError = "stop failed";
    r = call("POST", "/api/disconnect");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "{\"error\":\"stop failed\"}\n");
}

// A network restore that outlasts its limit: the disconnect is answered all the same, and the log
// says that the restore was still running.
TEST_F(ApiServerTest, DisconnectAnswersWhenTheRestoreOutlastsItsLimit) {
    std::vector<std::string> lines;
    // The sink collects every log line; it is reset before the assertions so a failing check
    // leaves no capture behind for later tests.
    log::setSink([&lines](std::string_view text) { lines.emplace_back(text); });
    orch_.state = orchestrator::State::Connected;
    // WaitForCleanupWork now returns false, as if the restore were still running when the limit
    // passed.
    platform_.cleanupWorkEnds = false;
    const Response r = call("POST", "/api/disconnect");
    log::setSink(nullptr);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "{\"status\":\"disconnected\"}\n");
    const auto said = [&lines](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(said("api/disconnect: the network restore still runs after 30s; answering without it"));
    EXPECT_TRUE(said("api/disconnect ok in "));
}

// What each settings change hands on, in order; a change of the kill switch alone touches
// neither the options nor the builder, and a refused or unsaved change hands on nothing.
TEST_F(ApiServerTest, SettingsHandOver) {
    // The pair of DNS-over-HTTPS addresses handed on while DNS protection is on, with the TUN list
    // then replaced by 127.0.0.1.
    const std::string doh = "[https://1.1.1.1/dns-query,https://8.8.8.8/dns-query]";
    struct Case {
        std::string body;
        Calls calls;
    };
    const Case cases[] = {
        {R"({"killSwitchEnabled":false})", {"SetKillSwitchEnabled(false)"}},
        {R"({"tunDns":["9.9.9.9"]})",
         {"UpdatePlatformOptions([127.0.0.1])", "SetDefaults([127.0.0.1])", "SetDnsOptions(" + doh + ",local)"}},
        {R"({"dnsProtectionEnabled":false,"killSwitchEnabled":true})",
         {"SetKillSwitchEnabled(true)", "SetDNSProtectionEnabled(false)", "UpdatePlatformOptions([9.9.9.9])",
          "SetDefaults([9.9.9.9])", "SetDnsOptions([9.9.9.9],-)"}},
        {R"({"tunDns":[]})",
         {"UpdatePlatformOptions([1.1.1.1,8.8.8.8])", "SetDefaults([1.1.1.1,8.8.8.8])",
          "SetDnsOptions([1.1.1.1,8.8.8.8],-)"}},
        {R"({"tunDns":["bad"],"killSwitchEnabled":false})", {}},
    };
    // Cleared before each case so only the calls made by that one change are compared.
    for (const auto& c : cases) {
        rec_.calls.clear();
        call("POST", "/api/settings", c.body);
        EXPECT_EQ(rec_.calls, c.calls) << c.body;
    }

    // A non-empty directory in place of settings.json makes saving fail, which gives a 500 with no
    // calls handed on.
    fsys::remove(dir_ / "settings.json");
    fsys::create_directories(dir_ / "settings.json" / "blocker");
    rec_.calls.clear();
    EXPECT_EQ(call("POST", "/api/settings", R"({"dnsProtectionEnabled":true})").status, 500u);
    EXPECT_TRUE(rec_.calls.empty());
    // GET still shows the settings the last case saved (the refused "bad" case changed nothing),
    // not the unsaved change.
    EXPECT_EQ(call("GET", "/api/settings").body,
              "{\"killSwitchEnabled\":true,\"dnsProtectionEnabled\":false,\"tunDns\":[]}\n");
}

}  // namespace
}  // namespace zelk::api
