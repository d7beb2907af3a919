#pragma once
// A TUN platform with its real protection steps on an in-memory simulated Windows host, with a
// bridge that lives in this process: it registers its adapter when started and takes it away
// when it ends, as tun2socks.exe does. Waits never pause, so a whole connect and disconnect
// runs in a few milliseconds and many of them fit into one test.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "common/log/log.h"
#include "core/platform/windows/tun_platform.h"
#include "winsim/host.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform::testing {

using namespace std::chrono_literals;

// The log lines written while it lives, without their time prefix.
class LogCapture {
public:
    LogCapture() {
        log::setSink([this](std::string_view text) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(trimSpace(text.substr(std::min<size_t>(20, text.size()))));
        });
    }
    ~LogCapture() { log::setSink(nullptr); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// Whether the process the platform runs in has ended: a crash. From then on nothing it does
// reaches the host or the data folder.
using Death = std::shared_ptr<std::atomic<bool>>;

// Runs the host's commands and keeps each one's program and arguments; a test may act just
// before a chosen command runs, or end the process just after one.
class HookedRunner final : public proc::CommandRunner {
public:
    struct Sent {
        std::string program;
        std::vector<std::string> args;
    };
    using When = std::function<bool(size_t index, const std::string& line)>;

    HookedRunner(std::shared_ptr<winsim::Host> host, Death dead) : host_(std::move(host)), dead_(std::move(dead)) {}

    Result<proc::CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) override {
        std::function<void()> act;
        bool crashAfter = false;
        {
            std::lock_guard lock(mu_);
            if (when_ && when_(sent_.size(), winsim::logLineOf(program, args))) {
                act = std::move(act_);
                when_ = nullptr;
            }
            crashAfter = crashAfter_ && *crashAfter_ == sent_.size();
            sent_.push_back({std::string(program), args});
        }
        if (act) act();
        if (dead_->load()) return Error("the process has ended");
        auto out = host_->run(program, args, timeout);
        if (crashAfter) dead_->store(true);
        return out;
    }

    // The process ends just after command number index has run.
    void crashAfter(size_t index) {
        std::lock_guard lock(mu_);
        crashAfter_ = index;
    }

    // act runs once, just before the first command for which when holds.
    void before(When when, std::function<void()> act) {
        std::lock_guard lock(mu_);
        when_ = std::move(when);
        act_ = std::move(act);
    }
    std::vector<Sent> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    std::shared_ptr<winsim::Host> host_;
    Death dead_;
    std::mutex mu_;
    std::vector<Sent> sent_;
    When when_;
    std::function<void()> act_;
    std::optional<size_t> crashAfter_;
};

// The data folder's journal file, on a disk that outlives the processes that write it.
struct JournalDisk {
    std::mutex mu;
    std::optional<std::string> text;
    int writes = 0;  // writes and removals so far

    std::optional<std::string> read() {
        std::lock_guard lock(mu);
        return text;
    }
    int count() {
        std::lock_guard lock(mu);
        return writes;
    }
};

// One process's access to the journal file: once the process has ended, nothing more lands; it
// may end just after a chosen write.
class DiskJournal final : public JournalStore {
public:
    DiskJournal(std::shared_ptr<JournalDisk> disk, Death dead) : disk_(std::move(disk)), dead_(std::move(dead)) {}

    Result<std::optional<std::string>> read() override { return disk_->read(); }
    Status write(std::string_view text) override { return change(std::string(text)); }
    Status remove() override { return change(std::nullopt); }

    // The process ends just after the disk's write number index (0 is its first).
    void crashAfter(int index) { crashAfter_ = index; }

private:
    Status change(std::optional<std::string> text) {
        if (dead_->load()) return Error("the process has ended");
        std::lock_guard lock(disk_->mu);
        disk_->text = std::move(text);
        if (crashAfter_ && *crashAfter_ == disk_->writes) dead_->store(true);
        ++disk_->writes;
        return {};
    }

    std::shared_ptr<JournalDisk> disk_;
    Death dead_;
    std::optional<int> crashAfter_;
};

// The bridge in this process: its adapter appears at start and goes with the process.
class InProcessBridge final : public launch::Process {
public:
    InProcessBridge(std::shared_ptr<winsim::Host> host, std::string name) : host_(std::move(host)) {
        EXPECT_TRUE(host_->transact([&](winsim::HostState& h, winsim::SimState&) {
            winsim::Adapter a;
            a.name = name;
            for (int n = 2; winsim::findAdapter(h, a.name); ++n) a.name = name + " " + std::to_string(n);
            a.description = "Wintun Userspace Tunnel";
            a.metric = 5;
            // A new Wintun device each time, as the bridge makes.
            a.interfaceGuid = winsim::newGuid();
            a.pnpDeviceId = "SWD\\Wintun\\" + a.interfaceGuid;
            a.linkSpeed = "100 Gbps";
            a.index = winsim::nextInterfaceIndex(h);
            index_ = a.index;
            h.adapters.push_back(a);
        }));
    }
    ~InProcessBridge() override { kill(); }

    void kill() override {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mu_);
            if (exited_) return;
            EXPECT_TRUE(host_->transact([&](winsim::HostState& h, winsim::SimState&) { winsim::removeAdapter(h, index_); }));
            exited_ = true;
            run.swap(onExit_);
        }
        for (auto& fn : run) fn();
    }
    bool wait(std::chrono::milliseconds) override { return exited(); }
    bool exited() const override {
        std::lock_guard lock(mu_);
        return exited_;
    }
    zelk::Status exitError() const override {
        if (!exited()) return {};
        return Error("signal: killed");
    }
    std::string output() const override { return ""; }
    int64_t id() const override { return 0; }
    void onExit(std::function<void()> fn) override {
        {
            std::lock_guard lock(mu_);
            if (!exited_) {
                onExit_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    std::shared_ptr<winsim::Host> host_;
    uint32_t index_ = 0;
    mutable std::mutex mu_;
    bool exited_ = false;
    std::vector<std::function<void()>> onExit_;
};

class InProcessLauncher final : public launch::ProcessLauncher {
public:
    explicit InProcessLauncher(std::shared_ptr<winsim::Host> host) : host_(std::move(host)) {}

    Result<std::unique_ptr<launch::Process>> start(const launch::LaunchSpec& launchSpec) override {
        const std::string device = launchSpec.args.size() > 1 ? launchSpec.args[1] : "";
        EXPECT_TRUE(startsWith(device, "tun://")) << device;
        auto p = std::make_unique<InProcessBridge>(host_, device.substr(6));
        std::lock_guard lock(mu_);
        last_ = p.get();
        return std::unique_ptr<launch::Process>(std::move(p));
    }
    // The bridge of the last start; it lives as long as the platform holds it.
    InProcessBridge* last() {
        std::lock_guard lock(mu_);
        return last_;
    }

private:
    std::shared_ptr<winsim::Host> host_;
    std::mutex mu_;
    InProcessBridge* last_ = nullptr;
};

class NoPauseClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds) override {}
};

// The real protection steps, telling the test each time a background step has ended.
class SignallingProtection final : public ProtectionSteps {
public:
    explicit SignallingProtection(std::unique_ptr<ProtectionSteps> real) : real_(std::move(real)) {}

    void applyProtection(const ProtectionTarget& t, const OneShot& canceled) override {
        real_->applyProtection(t, canceled);
        ended(applied_);
    }
    Status applyDNSFirewallRules(const std::string& tunName, const std::vector<std::string>& servers) override {
        return real_->applyDNSFirewallRules(tunName, servers);
    }
    void removeDNSFirewallRules() override { real_->removeDNSFirewallRules(); }
    void restoreSystemDNS() override { real_->restoreSystemDNS(); }
    void restoreIPv6() override {
        real_->restoreIPv6();
        ended(restored_);
    }
    void adopt(const NetworkRecord& record) override { real_->adopt(record); }
    Status applyKillSwitchBlock(const KillSwitchScope& scope) override { return real_->applyKillSwitchBlock(scope); }
    bool removeKillSwitchBlock() override { return real_->removeKillSwitchBlock(); }

    // How often the protection task (or the IPv6 restore) has run to its end, and a wait until
    // it has run count times in all.
    int applied() { return read(applied_); }
    int restored() { return read(restored_); }
    bool waitApplied(int count) { return waitFor(applied_, count); }
    bool waitRestored(int count) { return waitFor(restored_, count); }

private:
    void ended(int& counter) {
        std::lock_guard lock(mu_);
        ++counter;
        cv_.notify_all();
    }
    int read(const int& counter) {
        std::lock_guard lock(mu_);
        return counter;
    }
    bool waitFor(const int& counter, int count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return counter >= count; });
    }

    std::unique_ptr<ProtectionSteps> real_;
    std::mutex mu_;
    std::condition_variable cv_;
    int applied_ = 0, restored_ = 0;
};

// The settings a connection starts with, as start-up and the settings route leave them.
struct Settings {
    std::string name;
    bool killSwitch = true;
    bool dnsProtection = true;
    std::vector<std::string> tunDNS;
};

inline const std::vector<Settings>& settingsProfiles() {
    static const std::vector<Settings> all = {
        // The defaults: DNS protection sends the adapters to the local DNS inbound.
        {"defaults", true, true, {"127.0.0.1"}},
        // DNS protection turned on while the core held public servers: DNS-over-HTTPS as well.
        {"protection with public servers", true, true, {"1.1.1.1", "8.8.8.8"}},
        {"unprotected", false, false, {"1.1.1.1", "8.8.8.8"}},
    };
    return all;
}

// A core's TUN platform on a host, as start-up builds it: the journal of an earlier run repaired
// first, then the settings' switches.
class ProtectedHost {
public:
    ProtectedHost(const std::string& sample, const Settings& settings)
        : ProtectedHost(winsim::Host::inMemory(*winsim::sampleHost(sample)), std::make_shared<JournalDisk>(), settings) {}
    // The next start on the same host and data folder; arm runs before anything of the start.
    ProtectedHost(std::shared_ptr<winsim::Host> onHost, std::shared_ptr<JournalDisk> journalDisk, const Settings& settings,
                  const std::function<void(ProtectedHost&)>& arm = nullptr)
        : host(std::move(onHost)),
          disk(std::move(journalDisk)),
          dead(std::make_shared<std::atomic<bool>>(false)),
          runner(host, dead),
          launcher(host),
          settings_(settings) {
        auto store = std::make_unique<DiskJournal>(disk, dead);
        diskJournal = store.get();
        journal = std::make_unique<ChangeJournal>(std::move(store));
        auto steps = std::make_unique<SignallingProtection>(makeWindowsProtection(runner, clock, journal.get()));
        protection = steps.get();
        plat = std::make_unique<TunPlatform>(runner, launcher, clock, std::move(steps), journal.get());
        if (arm) arm(*this);
        plat->RepairFromJournal();
        (void)plat->SetKillSwitchEnabled(settings.killSwitch);
        (void)plat->SetDNSProtectionEnabled(settings.dnsProtection);
    }
    ~ProtectedHost() { plat.reset(); }

    // The process ends: what it still does reaches neither the host nor the journal, and its
    // bridge ends with it (taking its adapter).
    void crash() {
        dead->store(true);
        plat.reset();
    }

    config::PrepareOptions options() const {
        config::PrepareOptions o;
        o.Mode = "tun";
        o.SocksListen = "127.0.0.1";
        o.SocksPort = 10808;
        o.TunName = "ZelkVPN";
        o.TunAddress = "172.19.0.1";
        o.TunGateway = "172.19.0.1";
        o.TunDNS = settings_.tunDNS;
        o.Tun2SocksPath = "C:\\Program Files\\ZelkVPN\\bin\\tun2socks.exe";
        o.BypassHosts = {"198.51.100.7"};
        return o;
    }

    // Prepare, and the protection task run to its end.
    zelk::Status connect() {
        const int before = protection->applied();
        auto st = plat->Prepare(options());
        if (st) {
            EXPECT_TRUE(protection->waitApplied(before + 1));
        }
        return st;
    }
    // The user's disconnect: the full road, and the IPv6 restore run to its end.
    void disconnect() { cleanup(orchestrator::DisconnectReason::User); }
    // A cleanup the user did not ask for; with the kill switch on it holds the changes.
    void cleanup(orchestrator::DisconnectReason why = orchestrator::DisconnectReason::CoreEnding) {
        const bool wasPrepared = plat->prepared();
        const int before = protection->restored();
        EXPECT_TRUE(plat->Cleanup(why));
        if (wasPrepared && !plat->killSwitchActive()) {
            EXPECT_TRUE(protection->waitRestored(before + 1));
        }
    }

    winsim::HostState state() { return *host->snapshot(); }
    std::vector<std::string> log() { return host->logLines(); }

    std::shared_ptr<winsim::Host> host;
    std::shared_ptr<JournalDisk> disk;
    Death dead;
    HookedRunner runner;
    InProcessLauncher launcher;
    NoPauseClock clock;
    DiskJournal* diskJournal = nullptr;
    std::unique_ptr<ChangeJournal> journal;
    SignallingProtection* protection = nullptr;
    std::unique_ptr<TunPlatform> plat;

private:
    Settings settings_;
};

}  // namespace zelk::platform::testing
