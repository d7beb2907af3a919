// TunPlatform on the simulated Windows host, with the stand-in tun2socks.exe as its bridge: the
// host's fault table picks how the bridge behaves, and after every failed Prepare and every
// full Cleanup the host's adapters and routes must be exactly as they were before.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/test_support/eventually.h"
#include "core/platform/windows/change_journal.h"
#include "core/platform/windows/tun_platform.h"
#include "winsim/host.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform {
namespace {

using namespace std::chrono_literals;
using orchestrator::DisconnectReason;
namespace fsys = std::filesystem;

// The system launcher, keeping a handle on every bridge it started so a test can end one and
// the clock can tell when the last one has ended.
class RecordingLauncher final : public launch::ProcessLauncher {
public:
    Result<std::unique_ptr<launch::Process>> start(const launch::LaunchSpec& launchSpec) override {
        auto p = real_->start(launchSpec);
        if (!p) return p.error();
        std::shared_ptr<launch::Process> shared = std::move(*p);
        shared->onExit([this] {
            std::lock_guard lock(mu_);
            ++ended_;
            cv_.notify_all();
        });
        std::lock_guard lock(mu_);
        ++started_;
        last_ = shared;
        args_ = launchSpec.args;
        return std::unique_ptr<launch::Process>(std::make_unique<Forward>(shared));
    }

    // Waits at most limit for every started bridge to have ended.
    bool waitAllEnded(std::chrono::milliseconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return ended_ == started_; });
    }
    std::shared_ptr<launch::Process> last() {
        std::lock_guard lock(mu_);
        return last_;
    }
    std::vector<std::string> lastArgs() {
        std::lock_guard lock(mu_);
        return args_;
    }

private:
    struct Forward final : launch::Process {
        explicit Forward(std::shared_ptr<launch::Process> p) : p_(std::move(p)) {}
        ~Forward() override {
            p_->kill();
            (void)p_->wait(5s);
        }
        void kill() override { p_->kill(); }
        bool wait(std::chrono::milliseconds t) override { return p_->wait(t); }
        bool exited() const override { return p_->exited(); }
        zelk::Status exitError() const override { return p_->exitError(); }
        std::string output() const override { return p_->output(); }
        int64_t id() const override { return p_->id(); }
        void onExit(std::function<void()> fn) override { p_->onExit(std::move(fn)); }
        std::shared_ptr<launch::Process> p_;
    };

    std::unique_ptr<launch::ProcessLauncher> real_ = launch::makeSystemLauncher();
    std::mutex mu_;
    std::condition_variable cv_;
    int started_ = 0, ended_ = 0;
    std::shared_ptr<launch::Process> last_;
    std::vector<std::string> args_;
};

// The adapter wait's pauses: a pause ends after `pause`, or once the platform has taken in the
// end of the bridge when waitForBridgeEnd is set (so "the bridge died" is seen at the next
// attempt however slowly the machine starts the bridge). The default pause leaves the stand-in
// bridge seconds to make its adapter on a loaded machine (a successful wait ends at the first
// look after it); a row that waits in vain sets it to nothing.
class TestClock final : public Clock {
public:
    explicit TestClock(RecordingLauncher& l) : launcher_(l) {}
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds d) override {
        EXPECT_EQ(d, kInterfaceWaitPause);
        ++pauses;
        if (waitForBridgeEnd) {
            // Registered after the platform's own exit callback, so it fires once the platform
            // has taken the end in.
            auto seen = std::make_shared<std::promise<void>>();
            auto future = seen->get_future();
            launcher_.last()->onExit([seen] { seen->set_value(); });
            EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
    std::atomic<int> pauses{0};
    bool waitForBridgeEnd = false;
    std::chrono::milliseconds pause{500};

private:
    RecordingLauncher& launcher_;
};

// What the platform asked of its protection steps, in order; a test may hold the protection
// task or the IPv6 restore at a gate. It belongs to the test, so it outlives the platform.
struct ProtectionLog {
    struct Gate {
        std::promise<void> entered;
        std::shared_future<void> release;
    };

    void add(std::string c) {
        std::lock_guard lock(mu);
        calls_.push_back(std::move(c));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu);
        return calls_;
    }
    static void pass(std::optional<Gate>& g) {
        if (!g) return;
        g->entered.set_value();
        g->release.wait();
        g.reset();
    }

    std::mutex mu;
    std::vector<std::string> calls_;
    std::optional<Gate> applyGate, restoreGate;
    zelk::Status ruleResult;
};

class RecordingProtection final : public ProtectionSteps {
public:
    explicit RecordingProtection(ProtectionLog& log) : log_(log) {}

    void applyProtection(const ProtectionTarget& t, const OneShot& canceled) override {
        ProtectionLog::pass(log_.applyGate);
        log_.add("apply " + t.tunName + " dns=" + join(t.tunDNS, ",") + " protection=" + (t.dnsProtection ? "on" : "off") +
                 (canceled.fired() ? " canceled" : ""));
    }
    zelk::Status applyDNSFirewallRules(const std::string& tunName, const std::vector<std::string>& servers) override {
        log_.add("dns firewall on " + tunName + " " + join(servers, ","));
        return log_.ruleResult;
    }
    void removeDNSFirewallRules() override { log_.add("dns firewall off"); }
    void restoreSystemDNS() override { log_.add("dns restore"); }
    void restoreIPv6() override {
        ProtectionLog::pass(log_.restoreGate);
        log_.add("ipv6 restore");
    }
    void adopt(const NetworkRecord&) override { log_.add("adopt"); }
    // Logged when it changes: a block that stands for the scope already is left as it is.
    zelk::Status applyKillSwitchBlock(const KillSwitchScope& scope) override {
        if (blocked_ && scope_ == scope) return {};
        log_.add("block all but " + join(scope.servers, ",") + " and tunnel " + scope.tunnelAddress);
        blocked_ = true;
        scope_ = scope;
        return {};
    }
    // Logged only when a block was up: most roads never make one.
    bool removeKillSwitchBlock() override {
        if (blocked_) log_.add("block off");
        blocked_ = false;
        return true;
    }

private:
    ProtectionLog& log_;
    bool blocked_ = false;
    KillSwitchScope scope_;
};

std::string errText(const zelk::Status& st) { return st ? "ok" : st.error().message(); }

class TunPlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fsys::temp_directory_path() / "tun-platform-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        const winsim::HostFiles files{dir_ / "host.json", dir_ / "commands.log"};
        // The stand-in bridge finds the host through these.
        setenv(winsim::kStateEnv, files.state.c_str(), 1);
        setenv(winsim::kLogEnv, files.log.c_str(), 1);
        host_ = *winsim::Host::open(files, winsim::sampleHost("laptop"));
        runner_ = std::make_unique<winsim::SimulatedCommandRunner>(host_);
        before_ = winsim::dumpHostState(*host_->snapshot());
        plat_ = std::make_unique<TunPlatform>(*runner_, launcher_, clock_,
                                              std::make_unique<RecordingProtection>(*protection_));
    }
    void TearDown() override {
        plat_.reset();
        fsys::remove_all(dir_);
    }

    static config::PrepareOptions options() {
        config::PrepareOptions o;
        o.Mode = "tun";
        o.SocksListen = "127.0.0.1";
        o.SocksPort = 10808;
        o.TunName = "ZelkVPN";
        o.TunAddress = "172.19.0.1";
        o.TunGateway = "172.19.0.1";
        o.TunDNS = {"127.0.0.1"};
        const char* bin = std::getenv("ZELK_BIN_DIR");
        o.Tun2SocksPath = (fsys::path(bin ? bin : "bin") / "bin" / "tun2socks.exe").string();
        o.BypassHosts = {"198.51.100.7"};
        return o;
    }

    void setFaults(std::vector<winsim::Fault> faults) { ASSERT_TRUE(host_->setFaults(std::move(faults))); }
    static winsim::Fault bridgeFault(json::Json params) {
        winsim::Fault f;
        f.shape = "tun2socks";
        f.params = std::move(params);
        return f;
    }

    std::string hostNow() { return winsim::dumpHostState(*host_->snapshot()); }
    size_t commandCount() { return host_->logLines().size(); }
    const winsim::Adapter* adapter(const std::string& name) {
        snap_ = *host_->snapshot();
        return winsim::findAdapter(snap_, name);
    }
    // The routes the platform added on top of the host's own, as "dest/mask via gw if name"; the
    // host stores a gateway that is the adapter's own address as 0.0.0.0 (on-link), as Windows does.
    std::vector<std::string> addedRoutes() {
        snap_ = *host_->snapshot();
        std::vector<std::string> out;
        for (const auto& r : snap_.routes) {
            const auto* a = winsim::findAdapterByIndex(snap_, r.interfaceIndex);
            out.push_back(r.destination + "/" + r.mask + " via " + r.gateway + " if " + (a ? a->name : "?"));
        }
        return out;
    }

    fsys::path dir_;
    std::shared_ptr<winsim::Host> host_;
    std::unique_ptr<winsim::SimulatedCommandRunner> runner_;
    RecordingLauncher launcher_;
    TestClock clock_{launcher_};
    ProtectionLog protectionLog_;
    ProtectionLog* protection_ = &protectionLog_;
    std::unique_ptr<TunPlatform> plat_;
    std::string before_;
    winsim::HostState snap_;
};

// How Prepare meets each way the bridge can behave. A failure leaves the host as it was and
// the bridge ended; a success puts the adapter's address and the routes in place, and a full
// Cleanup takes them away again.
TEST_F(TunPlatformTest, PrepareScenarios) {
    struct Row {
        std::string name;
        std::vector<winsim::Fault> faults;
        std::function<void(config::PrepareOptions&)> tweak;
        std::string result;   // "ok", the error, or the beginning of it when it ends in "..."
        std::string tunName;  // the adapter the connection runs on
        bool waitForBridgeEnd = false;
        int maxPauses = kInterfaceWaitAttempts;
        int minPauses = 0;
    };
    winsim::Fault renameFails;
    renameFails.shape = "netsh interface set interface";
    renameFails.exitCode = 1;
    renameFails.output = "The system cannot find the file specified.\r\n";
    winsim::Fault secondHalfFails;
    secondHalfFails.shape = "route add";
    secondHalfFails.match = "128.0.0.0 MASK 128.0.0.0";
    secondHalfFails.exitCode = 1;
    secondHalfFails.output = "The route addition failed: The parameter is incorrect.\r\n";
    winsim::Fault dies = bridgeFault({});
    dies.exitCode = 1;
    dies.output = "fatal: create device: Access is denied.\n";
    winsim::Fault diesQuietly = bridgeFault({});
    diesQuietly.exitCode = 3;

    const std::vector<Row> rows = {
        {"adapter at once", {}, nullptr, "ok", "ZelkVPN", false},
        {"adapter late",
         {bridgeFault({{"mode", "afterLookups"}, {"lookups", 3}})},
         nullptr,
         "ok",
         "ZelkVPN",
         false,
         kInterfaceWaitAttempts,
         1},
        {"longer name, renamed", {bridgeFault({{"mode", "longerName"}})}, nullptr, "ok", "ZelkVPN", false},
        {"longer name, rename fails",
         {bridgeFault({{"mode", "longerName"}}), renameFails},
         nullptr,
         "ok",
         "ZelkVPN 1",
         false},
        {"empty fields take the defaults",
         {},
         [](config::PrepareOptions& o) {
             o.TunName = o.TunAddress = o.TunGateway = "";
             o.TunDNS.clear();
         },
         "ok",
         "ZelkVPN",
         false},
        {"bridge exits early with output",
         {dies},
         nullptr,
         "tun2socks exited: exit status 1 (fatal: create device: Access is denied.)",
         "",
         true,
         1},
        {"bridge exits early without output", {diesQuietly}, nullptr, "tun2socks exited: exit status 3", "", true, 1},
        {"adapter never appears",
         {bridgeFault({{"mode", "never"}})},
         nullptr,
         "interface \"ZelkVPN\" not found after waiting",
         "",
         false,
         kInterfaceWaitAttempts,
         kInterfaceWaitAttempts},
        {"a route fails: the routes added so far are taken down",
         {secondHalfFails},
         nullptr,
         "route ADD 128.0.0.0 MASK 128.0.0.0 172.19.0.1 IF ...",
         "",
         false},
        {"no bridge program",
         {},
         [](config::PrepareOptions& o) { o.Tun2SocksPath = "/nonexistent/tun2socks.exe"; },
         "start tun2socks: exec /nonexistent/tun2socks.exe: No such file or directory",
         "",
         false,
         0},
        {"mode in capitals",
         {},
         [](config::PrepareOptions& o) { o.Mode = "TUN"; },
         "unsupported platform mode",
         "",
         false,
         0},
        {"no bridge path",
         {},
         [](config::PrepareOptions& o) { o.Tun2SocksPath = ""; },
         "tun2socks path is required",
         "",
         false,
         0},
        {"no socks port",
         {},
         [](config::PrepareOptions& o) { o.SocksPort = 0; },
         "local socks listen/port are required",
         "",
         false,
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        setFaults(row.faults);
        clock_.pauses = 0;
        clock_.waitForBridgeEnd = row.waitForBridgeEnd;
        // Only the row whose adapter never appears uses up every attempt: it need not wait.
        clock_.pause = row.minPauses == kInterfaceWaitAttempts ? 0ms : 500ms;
        config::PrepareOptions o = options();
        if (row.tweak) row.tweak(o);

        const zelk::Status st = plat_->Prepare(o);
        if (endsWith(row.result, "...")) {
            EXPECT_TRUE(startsWith(errText(st), row.result.substr(0, row.result.size() - 3))) << errText(st);
        } else {
            EXPECT_EQ(errText(st), row.result);
        }
        EXPECT_LE(clock_.pauses, row.maxPauses);
        EXPECT_GE(clock_.pauses, row.minPauses);

        if (!st) {
            EXPECT_FALSE(plat_->prepared());
            EXPECT_TRUE(launcher_.waitAllEnded(5s));
            EXPECT_EQ(hostNow(), before_);
            continue;
        }
        ASSERT_TRUE(plat_->prepared());
        EXPECT_EQ(plat_->options().TunName, row.tunName);
        const winsim::Adapter* a = adapter(row.tunName);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->address, "172.19.0.1");
        EXPECT_EQ(a->mask, "255.255.255.0");
        EXPECT_FALSE(a->dhcp);
        EXPECT_EQ(a->mtu, 1500u);
        EXPECT_EQ(addedRoutes(), (std::vector<std::string>{"198.51.100.7/255.255.255.255 via 10.20.0.1 if Ethernet",
                                                           "0.0.0.0/128.0.0.0 via 0.0.0.0 if " + row.tunName,
                                                           "128.0.0.0/128.0.0.0 via 0.0.0.0 if " + row.tunName}));
        EXPECT_EQ(launcher_.lastArgs(), (std::vector<std::string>{"-device", "tun://ZelkVPN", "-proxy",
                                                                  "socks5://127.0.0.1:10808", "-loglevel", "error"}));
        EXPECT_TRUE(plat_->Cleanup(DisconnectReason::User));
        EXPECT_FALSE(plat_->prepared());
        EXPECT_TRUE(launcher_.waitAllEnded(5s));
        EXPECT_EQ(hostNow(), before_);
    }
}

TEST_F(TunPlatformTest, DefaultsAreFilledIn) {
    config::PrepareOptions o;
    o.Mode = "tun";
    plat_->SetDefaults(o);
    const config::PrepareOptions got = plat_->options();
    EXPECT_EQ(got.TunName, "ZelkVPN");
    EXPECT_EQ(got.TunAddress, "172.19.0.1");
    EXPECT_EQ(got.TunGateway, "172.19.0.1");
    EXPECT_EQ(got.TunDNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    o.TunAddress = "10.9.0.1";
    EXPECT_EQ(applyTunDefaults(o).TunGateway, "10.9.0.1");
}

TEST_F(TunPlatformTest, RefusalsAndIdleCleanupRunNoCommand) {
    EXPECT_TRUE(plat_->Cleanup(DisconnectReason::CoreEnding));
    EXPECT_EQ(commandCount(), 0u);
    ASSERT_TRUE(plat_->Prepare(options()));
    const size_t ran = commandCount();
    EXPECT_EQ(errText(plat_->Prepare(options())), "platform already prepared");
    EXPECT_EQ(commandCount(), ran);
    EXPECT_TRUE(plat_->prepared());
}

// The platform's states and the events that move it between them, one row after the other.
TEST_F(TunPlatformTest, StateTable) {
    std::atomic<int> losses{0};
    plat_->SetConnectionLostHandler([&](const Error&) { ++losses; });
    using Event = std::function<zelk::Status()>;
    const Event prepare = [this] { return plat_->Prepare(options()); };
    const Event bridgeDies = [&] {
        const int before = losses.load();
        launcher_.last()->kill();
        if (!test::eventually([&] { return losses.load() > before; })) return zelk::Status(Error("no report"));
        return zelk::Status();
    };
    const auto cleanup = [this](DisconnectReason why) -> Event { return [this, why] { return plat_->Cleanup(why); }; };
    const auto killSwitch = [this](bool on) -> Event { return [this, on] { return plat_->SetKillSwitchEnabled(on); }; };
    const Event releaseHold = [this] {
        if (!plat_->ReleaseHold()) return zelk::Status(Error("nothing held"));
        return zelk::Status();
    };
    struct Row {
        const char* what;
        Event event;
        std::string answer;
        TunState after;
    };
    const Row rows[] = {
        {"the user's cleanup while idle", cleanup(DisconnectReason::User), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"prepare while prepared", prepare, "platform already prepared", TunState::Prepared},
        {"the user's cleanup, kill switch off", cleanup(DisconnectReason::User), "ok", TunState::Idle},
        {"kill switch on while idle", killSwitch(true), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the user's cleanup, kill switch on: the undo all the same", cleanup(DisconnectReason::User), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the core ends, kill switch on", cleanup(DisconnectReason::CoreEnding), "ok", TunState::Held},
        {"a cleanup without the user's word while held", cleanup(DisconnectReason::Replaced), "ok", TunState::Held},
        {"prepare takes the hold over", prepare, "ok", TunState::Prepared},
        {"the bridge dies", bridgeDies, "ok", TunState::Lost},
        {"prepare while lost", prepare, "platform already prepared", TunState::Lost},
        {"a connect replaces the lost connection", cleanup(DisconnectReason::Replaced), "ok", TunState::Held},
        {"the user's cleanup lets the hold go", cleanup(DisconnectReason::User), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the bridge dies", bridgeDies, "ok", TunState::Lost},
        {"kill switch off: the dead connection goes", killSwitch(false), "ok", TunState::Idle},
        {"kill switch on", killSwitch(true), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the core ends", cleanup(DisconnectReason::CoreEnding), "ok", TunState::Held},
        {"the user's disconnect with no connection", releaseHold, "ok", TunState::Idle},
        {"again, with nothing held", releaseHold, "nothing held", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the core ends", cleanup(DisconnectReason::CoreEnding), "ok", TunState::Held},
        {"kill switch off gives the hold back", killSwitch(false), "ok", TunState::Idle},
        {"prepare", prepare, "ok", TunState::Prepared},
        {"the bridge dies, kill switch off", bridgeDies, "ok", TunState::Lost},
        {"the core ends, kill switch off: the undo", cleanup(DisconnectReason::CoreEnding), "ok", TunState::Idle},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(errText(r.event()), r.answer);
        EXPECT_EQ(plat_->state(), r.after);
    }
    EXPECT_EQ(losses.load(), 3);
    EXPECT_EQ(hostNow(), before_);
    plat_->SetConnectionLostHandler(nullptr);
}

// The kill switch keeps a connection's changes when a cleanup was not asked for by the user,
// and turning it off takes them down. The user's own disconnect always takes the full road.
TEST_F(TunPlatformTest, KillSwitchRoads) {
    const std::string bypass = "198.51.100.7/255.255.255.255 via 10.20.0.1 if Ethernet";
    ASSERT_TRUE(plat_->SetKillSwitchEnabled(true));

    ASSERT_TRUE(plat_->Prepare(options()));
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    EXPECT_FALSE(plat_->killSwitchActive());
    // The user's disconnect turns IPv6 back on in the background; it must not land among the
    // connect's steps read below.
    ASSERT_TRUE(plat_->WaitForCleanupWork(5s));
    EXPECT_EQ(hostNow(), before_);

    // The block stands from the connect on, before the routes and the protection; a cleanup that
    // is not the user's keeps it: everything outside the tunnel is blocked but the server.
    const size_t before = protection_->calls().size();
    ASSERT_TRUE(plat_->Prepare(options()));
    const auto connected = protection_->calls();
    EXPECT_EQ(std::vector<std::string>(connected.begin() + static_cast<long>(before), connected.end()),
              (std::vector<std::string>{"block all but 198.51.100.7 and tunnel 172.19.0.1",
                                        "apply ZelkVPN dns=127.0.0.1 protection=off"}));
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::CoreEnding));
    EXPECT_TRUE(plat_->killSwitchActive());
    EXPECT_EQ(protection_->calls().size(), connected.size());
    EXPECT_FALSE(plat_->prepared());
    EXPECT_TRUE(launcher_.waitAllEnded(5s));
    // The bridge is gone with its adapter and the routes through it; the host route stays.
    EXPECT_EQ(addedRoutes(), std::vector<std::string>{bypass});
    const size_t ran = commandCount();
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::CoreEnding));
    ASSERT_TRUE(plat_->SetKillSwitchEnabled(true));
    EXPECT_EQ(commandCount(), ran);
    EXPECT_TRUE(plat_->killSwitchActive());

    // A connect from the held state replaces the held routes rather than piling them up, and the
    // block, never lifted, now lets its server through.
    config::PrepareOptions other = options();
    other.BypassHosts = {"203.0.113.9"};
    const auto callsBeforeConnect = protection_->calls().size();
    ASSERT_TRUE(plat_->Prepare(other));
    EXPECT_FALSE(plat_->killSwitchActive());
    const auto sinceConnect = protection_->calls();
    EXPECT_EQ(std::vector<std::string>(sinceConnect.begin() + static_cast<long>(callsBeforeConnect), sinceConnect.end()),
              (std::vector<std::string>{"block all but 203.0.113.9 and tunnel 172.19.0.1",
                                        "apply ZelkVPN dns=127.0.0.1 protection=off"}));
    EXPECT_EQ(addedRoutes()[0], "203.0.113.9/255.255.255.255 via 10.20.0.1 if Ethernet");
    EXPECT_EQ(addedRoutes().size(), 3u);
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::CoreEnding));
    ASSERT_TRUE(plat_->killSwitchActive());

    const auto undoneBefore = protection_->calls().size();
    ASSERT_TRUE(plat_->SetKillSwitchEnabled(false));
    EXPECT_FALSE(plat_->killSwitchActive());
    EXPECT_EQ(hostNow(), before_);
    const auto calls = protection_->calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(undoneBefore), calls.end()),
              (std::vector<std::string>{"ipv6 restore", "dns firewall off", "dns restore", "block off"}));
}

TEST_F(TunPlatformTest, SettingsWhilePreparedAndIdle) {
    ASSERT_TRUE(plat_->SetDNSProtectionEnabled(true));  // idle: only stored
    EXPECT_TRUE(protection_->calls().empty());
    ASSERT_TRUE(plat_->SetDNSProtectionEnabled(false));  // idle: rules still marked go
    EXPECT_EQ(protection_->calls(), std::vector<std::string>{"dns firewall off"});

    ASSERT_TRUE(plat_->Prepare(options()));
    config::PrepareOptions changed = options();
    changed.TunName = "Other";
    changed.TunDNS = {"9.9.9.9"};
    plat_->SetDefaults(changed);
    EXPECT_EQ(plat_->options().TunName, "ZelkVPN");
    EXPECT_EQ(plat_->options().TunDNS, std::vector<std::string>{"127.0.0.1"});

    protection_->ruleResult = Error("New-NetFirewallRule failed");
    EXPECT_EQ(errText(plat_->SetDNSProtectionEnabled(true)), "New-NetFirewallRule failed");
    EXPECT_TRUE(plat_->SetDNSProtectionEnabled(false));
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    plat_->SetDefaults(changed);
    EXPECT_EQ(plat_->options().TunName, "Other");
    plat_.reset();  // runs what is still queued
    // The protection task runs whenever the executor gets to it; the switches act at once.
    std::vector<std::string> calls = protection_->calls();
    std::erase_if(calls, [](const std::string& c) { return startsWith(c, "apply "); });
    EXPECT_EQ(calls, (std::vector<std::string>{"dns firewall off", "dns firewall on ZelkVPN 127.0.0.1", "dns firewall off",
                                               "dns firewall off", "dns restore", "ipv6 restore"}));
}

// The bridge ending by itself while connected is reported once, with how it ended; ending it in
// a cleanup is not reported.
TEST_F(TunPlatformTest, BridgeEndingWhileConnectedIsReported) {
    std::promise<std::string> lost;
    auto reported = lost.get_future();
    std::atomic<int> reports{0};
    plat_->SetConnectionLostHandler([&](const Error& why) {
        if (reports++ == 0) lost.set_value(why.message());
    });
    ASSERT_TRUE(plat_->Prepare(options()));
    launcher_.last()->kill();
    ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reported.get(), "tun2socks exited: signal: killed");
    EXPECT_TRUE(plat_->prepared());

    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    EXPECT_EQ(hostNow(), before_);

    ASSERT_TRUE(plat_->Prepare(options()));
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    plat_.reset();
    EXPECT_EQ(reports.load(), 1);
}

// The bridge dying while connected is a connection that ended without the user's word: with the
// kill switch on everything outside the tunnel is blocked but the server from then on, recorded so
// that a restart of the core keeps it. Turned on afterwards, the switch holds the dead connection
// the same way; turned off, it gives the host back at once, restarted or not.
TEST_F(TunPlatformTest, ABridgeDyingUnderTheKillSwitchLeavesTheHoldRecorded) {
    const fsys::path journalPath = dir_ / "network-journal.json";
    auto makePlatform = [&](ChangeJournal& journal) {
        return std::make_unique<TunPlatform>(*runner_, launcher_, clock_,
                                             std::make_unique<RecordingProtection>(*protection_), &journal);
    };
    auto heldOnDisk = [&] {
        auto text = fs::readFile(journalPath);
        return text && decodeJournal(*text)->held;
    };
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        ChangeJournal journal(journalFile(journalPath));
        plat_ = makePlatform(journal);
        ASSERT_TRUE(plat_->SetKillSwitchEnabled(killSwitch));
        std::promise<void> lost;
        auto reported = lost.get_future();
        plat_->SetConnectionLostHandler([&](const Error&) { lost.set_value(); });
        ASSERT_TRUE(plat_->Prepare(options()));
        EXPECT_FALSE(heldOnDisk());
        launcher_.last()->kill();
        ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(heldOnDisk(), killSwitch);
        if (!killSwitch) {
            // Turned on while the connection stays failed: held and blocked from now.
            ASSERT_TRUE(plat_->SetKillSwitchEnabled(true));
            EXPECT_TRUE(heldOnDisk());
            EXPECT_EQ(protection_->calls().back(), "block all but 198.51.100.7 and tunnel 172.19.0.1");
            // Turned off: everything of the dead connection goes at once, its block last.
            ASSERT_TRUE(plat_->SetKillSwitchEnabled(false));
            EXPECT_EQ(protection_->calls().back(), "ipv6 restore");
            EXPECT_FALSE(plat_->prepared());
            EXPECT_EQ(hostNow(), before_);
            EXPECT_FALSE(fsys::exists(journalPath));
            plat_->SetConnectionLostHandler(nullptr);
            plat_.reset();
            continue;
        }
        // The block stood from the connect on: the bridge's death made none.
        const auto calls = protection_->calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return startsWith(c, "block all"); }),
                  1);
        plat_->SetConnectionLostHandler(nullptr);
        plat_.reset();  // the core ends: the network stays as it is
        const std::string left = hostNow();
        ASSERT_NE(left, before_);  // the host route to the server

        ChangeJournal again(journalFile(journalPath));
        plat_ = makePlatform(again);
        plat_->RepairFromJournal();
        EXPECT_TRUE(plat_->killSwitchActive());
        // The recording steps keep no record of their block: the start makes it again, for the
        // server the journal names.
        EXPECT_EQ(protection_->calls().back(), "block all but 198.51.100.7 and tunnel ");
        EXPECT_EQ(hostNow(), left);
        EXPECT_TRUE(heldOnDisk());
        ASSERT_TRUE(plat_->SetKillSwitchEnabled(false));
        EXPECT_EQ(protection_->calls().back(), "block off");
        EXPECT_FALSE(plat_->killSwitchActive());
        EXPECT_EQ(hostNow(), before_);
        EXPECT_FALSE(fsys::exists(journalPath));
        plat_.reset();
    }
}

// A core that ends while connected, without a word to anyone (a crash, a power cut), leaves the
// journal as it was while connected: with the kill switch on the next start holds the network
// (blocked but to the server) instead of giving it back; the user's disconnect lets it go.
TEST_F(TunPlatformTest, ACrashWhileConnectedUnderTheKillSwitchIsHeldAtTheNextStart) {
    const fsys::path journalPath = dir_ / "network-journal.json";
    auto makePlatform = [&](ChangeJournal& journal) {
        return std::make_unique<TunPlatform>(*runner_, launcher_, clock_,
                                             std::make_unique<RecordingProtection>(*protection_), &journal);
    };
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        {
            ChangeJournal journal(journalFile(journalPath));
            plat_ = makePlatform(journal);
            ASSERT_TRUE(plat_->SetKillSwitchEnabled(killSwitch));
            ASSERT_TRUE(plat_->Prepare(options()));
            EXPECT_EQ(decodeJournal(*fs::readFile(journalPath))->armed, killSwitch);
            plat_.reset();  // no cleanup: the process is gone
        }
        ASSERT_TRUE(launcher_.waitAllEnded(5s));
        ChangeJournal again(journalFile(journalPath));
        plat_ = makePlatform(again);
        plat_->RepairFromJournal();
        if (!killSwitch) {
            EXPECT_FALSE(plat_->killSwitchActive());
            EXPECT_EQ(hostNow(), before_);
            EXPECT_FALSE(fsys::exists(journalPath));
            plat_.reset();
            continue;
        }
        EXPECT_TRUE(plat_->killSwitchActive());
        EXPECT_EQ(protection_->calls().back(), "block all but 198.51.100.7 and tunnel ");
        EXPECT_TRUE(decodeJournal(*fs::readFile(journalPath))->held);
        // Without a connection, the user's disconnect.
        EXPECT_TRUE(plat_->ReleaseHold());
        EXPECT_FALSE(plat_->ReleaseHold());
        EXPECT_EQ(protection_->calls().back(), "block off");
        EXPECT_EQ(hostNow(), before_);
        EXPECT_FALSE(fsys::exists(journalPath));
        plat_.reset();
    }
}

// Plants a Wintun adapter that is not the bridge's (another product's, or one an older version
// left) under name; returns its identity.
AdapterIdentity plantTunnel(winsim::Host& host, const std::string& name) {
    AdapterIdentity id;
    EXPECT_TRUE(host.transact([&](winsim::HostState& h, winsim::SimState&) {
        winsim::Adapter a;
        a.name = name;
        a.description = "Wintun Userspace Tunnel";
        a.status = "Up";
        a.interfaceGuid = winsim::newGuid();
        a.pnpDeviceId = "SWD\\Wintun\\" + a.interfaceGuid;
        a.index = winsim::nextInterfaceIndex(h);
        h.adapters.push_back(a);
        id = {a.interfaceGuid, a.pnpDeviceId};
    }));
    return id;
}

// An adapter that holds the connection's name and that the core did not record as its own is
// never removed, renamed or configured: the connect is refused before anything is started or
// changed, naming the adapter. That holds for another product's tunnel (the name in another case
// is the same name on Windows), one an older version left, and a physical adapter.
TEST_F(TunPlatformTest, AnAdapterOfTheNameThatIsNotOursRefusesTheConnect) {
    const struct {
        const char* what;
        std::function<void()> plant;
        std::string tunName;
        std::string holder;
    } cases[] = {
        {"another product's tunnel", [&] { plantTunnel(*host_, "CorpVPN"); }, "corpvpn", "CorpVPN"},
        {"a tunnel of the name, left by anyone", [&] { plantTunnel(*host_, "ZelkVPN"); }, "ZelkVPN", "ZelkVPN"},
        {"a physical adapter", [] {}, "ethernet", "Ethernet"},
    };
    const auto last = launcher_.last();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        const std::string planted = hostNow();
        const size_t ran = commandCount();
        config::PrepareOptions o = options();
        o.TunName = c.tunName;
        EXPECT_EQ(errText(plat_->Prepare(o)),
                  "the TUN adapter name " + quote(c.tunName) + " is in use by the adapter " + quote(c.holder) +
                      ", which this core did not make; it is left alone (choose another TunName, or remove that adapter "
                      "if it is a leftover)");
        EXPECT_EQ(commandCount(), ran + 1);  // the listing alone
        EXPECT_EQ(launcher_.last(), last);
        EXPECT_FALSE(plat_->prepared());
        EXPECT_EQ(hostNow(), planted);
    }
    for (const char* bad : {" ZelkVPN", "Zelk\nVPN", "Zelk'VPN", "ZelkVPN*"}) {
        config::PrepareOptions o = options();
        o.TunName = bad;
        EXPECT_EQ(errText(plat_->Prepare(o)), "invalid TUN adapter name " + quote(bad));
    }
    EXPECT_EQ(launcher_.last(), last);
}

// The bridge's adapter is recorded by its identity before anything is done to it, and taken down
// by it alone: a bridge whose adapter outlives it leaves it to the cleanup, which removes it (one
// that cannot be removed stays recorded, and the next connect removes it first or, failing that,
// refuses); at start, the repair removes the recorded adapter whatever it is called by now, and
// leaves an adapter of the recorded name that is not it alone. A record without an identity (a
// journal of an older version) names no adapter.
TEST_F(TunPlatformTest, TheBridgesAdapterIsTakenDownByItsRecordedIdentity) {
    const fsys::path journalPath = dir_ / "network-journal.json";
    auto journaled = [&] {
        auto text = fs::readFile(journalPath);
        return text ? decodeJournal(*text)->tun : TunRecord{};
    };
    winsim::Fault keeps = bridgeFault({{"keepAdapter", true}});
    winsim::Fault removalFails;
    removalFails.shape = "powershell Get-NetAdapter";
    removalFails.match = "pnputil";
    removalFails.exitCode = 1;
    auto journal = std::make_unique<ChangeJournal>(journalFile(journalPath));
    auto makePlatform = [&] {
        plat_.reset();
        journal = std::make_unique<ChangeJournal>(journalFile(journalPath));
        plat_ = std::make_unique<TunPlatform>(*runner_, launcher_, clock_,
                                              std::make_unique<RecordingProtection>(*protection_), journal.get());
    };
    makePlatform();

    // Recorded as made, and removed by the cleanup once its bridge has ended.
    setFaults({keeps});
    ASSERT_TRUE(plat_->Prepare(options()));
    const winsim::Adapter first = *adapter("ZelkVPN");
    EXPECT_EQ(journaled(), (TunRecord{"ZelkVPN", true, "172.19.0.1", {first.interfaceGuid, first.pnpDeviceId}}));
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    EXPECT_TRUE(launcher_.waitAllEnded(5s));
    EXPECT_EQ(hostNow(), before_);
    EXPECT_FALSE(fsys::exists(journalPath));

    // Its removal fails: it stays recorded; the next connect removes it first, or refuses.
    setFaults({keeps, removalFails});
    ASSERT_TRUE(plat_->Prepare(options()));
    const winsim::Adapter second = *adapter("ZelkVPN");
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    ASSERT_NE(adapter("ZelkVPN"), nullptr);
    EXPECT_EQ(journaled().adapter, (AdapterIdentity{second.interfaceGuid, second.pnpDeviceId}));
    const std::string left = hostNow();
    const auto last = launcher_.last();
    EXPECT_EQ(errText(plat_->Prepare(options())), "stale adapter \"ZelkVPN\" cannot be removed");
    EXPECT_EQ(launcher_.last(), last);
    EXPECT_EQ(hostNow(), left);
    setFaults({});
    ASSERT_TRUE(plat_->Prepare(options()));
    EXPECT_NE(adapter("ZelkVPN")->interfaceGuid, second.interfaceGuid);
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    EXPECT_TRUE(launcher_.waitAllEnded(5s));
    EXPECT_EQ(hostNow(), before_);

    // The core ends while connected; its bridge's adapter stays. Someone renames it and another
    // adapter takes the name: the repair removes the recorded one only.
    setFaults({keeps});
    ASSERT_TRUE(plat_->Prepare(options()));
    const winsim::Adapter third = *adapter("ZelkVPN");
    plat_.reset();
    ASSERT_TRUE(launcher_.waitAllEnded(5s));
    ASSERT_TRUE(host_->transact(
        [](winsim::HostState& h, winsim::SimState&) { winsim::findAdapter(h, "ZelkVPN")->name = "Old tunnel"; }));
    const AdapterIdentity foreign = plantTunnel(*host_, "zelkvpn");
    ASSERT_TRUE(host_->transact([&](winsim::HostState& h, winsim::SimState&) {
        ASSERT_NE(winsim::findAdapter(h, "Old tunnel"), nullptr);
        EXPECT_EQ(winsim::findAdapter(h, "Old tunnel")->interfaceGuid, third.interfaceGuid);
    }));
    makePlatform();
    plat_->RepairFromJournal();
    EXPECT_EQ(adapter("Old tunnel"), nullptr);
    ASSERT_NE(adapter("zelkvpn"), nullptr);
    EXPECT_EQ(adapter("zelkvpn")->interfaceGuid, foreign.interfaceGuid);
    EXPECT_FALSE(fsys::exists(journalPath));
    // The host is as before, with the other adapter.
    ASSERT_TRUE(host_->transact([&](winsim::HostState& h, winsim::SimState&) {
        winsim::removeAdapter(h, winsim::findAdapter(h, "zelkvpn")->index);
    }));
    EXPECT_EQ(hostNow(), before_);

    // A journal of a version that recorded no identity: the adapter of its name is left alone.
    plantTunnel(*host_, "ZelkVPN");
    const std::string withOld = hostNow();
    ASSERT_TRUE(fs::writeFileAtomic(journalPath,
                                    R"({"version":1,"held":false,"killSwitchArmed":false,)"
                                    R"("tun":{"name":"ZelkVPN","configured":true,"routeGateway":"172.19.0.1"}})",
                                    0600));
    makePlatform();
    plat_->RepairFromJournal();
    EXPECT_EQ(hostNow(), withOld);
    EXPECT_FALSE(fsys::exists(journalPath));
}

// The protection task runs on the executor with the connection's values, and Prepare answers only
// once it has ended: "connected" means the leak protection is in place. The IPv6 restore a cleanup
// starts finishes before the next Prepare changes anything.
TEST_F(TunPlatformTest, ProtectionIsInPlaceBeforeTheAnswerAndRestoredBeforeTheNextConnect) {
    std::promise<void> release;
    protection_->applyGate.emplace();
    protection_->applyGate->release = release.get_future().share();
    auto entered = protection_->applyGate->entered.get_future();
    ASSERT_TRUE(plat_->SetDNSProtectionEnabled(true));
    auto connect = std::async(std::launch::async, [&] { return plat_->Prepare(options()); });
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(connect.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    ASSERT_TRUE(connect.get());
    EXPECT_EQ(protection_->calls(), std::vector<std::string>{"apply ZelkVPN dns=127.0.0.1 protection=on"});

    std::promise<void> releaseRestore;
    protection_->restoreGate.emplace();
    protection_->restoreGate->release = releaseRestore.get_future().share();
    auto restoreEntered = protection_->restoreGate->entered.get_future();
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    EXPECT_EQ(hostNow(), before_);

    // The restore is held: the next Prepare waits for it and runs nothing meanwhile.
    ASSERT_EQ(restoreEntered.wait_for(10s), std::future_status::ready);
    const size_t ran = commandCount();
    auto prepare = std::async(std::launch::async, [&] { return plat_->Prepare(options()); });
    EXPECT_EQ(prepare.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(commandCount(), ran);
    releaseRestore.set_value();
    ASSERT_TRUE(prepare.get());
    ASSERT_TRUE(plat_->Cleanup(DisconnectReason::User));
    plat_.reset();
    EXPECT_EQ(protection_->calls(),
              (std::vector<std::string>{"apply ZelkVPN dns=127.0.0.1 protection=on", "dns firewall off", "dns restore",
                                        "ipv6 restore", "apply ZelkVPN dns=127.0.0.1 protection=on", "dns firewall off",
                                        "dns restore", "ipv6 restore"}));
}

}  // namespace
}  // namespace zelk::platform
