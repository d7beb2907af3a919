#include "core/platform/windows/tun_platform.h"

#include "common/base/duration.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/log/log.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

using Clock_ = std::chrono::steady_clock;

constexpr std::string_view kModeTun = "tun";
constexpr std::string_view kTunMask = "255.255.255.0";
constexpr std::string_view kHalfMask = "128.0.0.0";
constexpr std::string_view kLowHalf = "0.0.0.0";
constexpr std::string_view kHighHalf = "128.0.0.0";
// How long a bridge that was told to end may take before the wait gives up.
constexpr std::chrono::seconds kBridgeStopWait{5};

std::string gatewayOf(const config::PrepareOptions& o) { return o.TunGateway.empty() ? o.TunAddress : o.TunGateway; }

}  // namespace

// How the bridge of one connection ended. Each bridge has its own record, so a late end of an
// earlier bridge never overwrites the current one.
struct TunPlatform::BridgeExit {
    OneShot done;
    zelk::Status err;    // guarded by exitMu
    std::string output;  // guarded by exitMu; trimmed
};

namespace {

// "tun2socks exited: exit status 1 (output)"; "<nil>" stands for exit code 0.
std::string exitMessage(const zelk::Status& err, const std::string& output) {
    std::string m = "tun2socks exited: " + (err ? std::string("<nil>") : err.error().message());
    if (!output.empty()) m += " (" + output + ")";
    return m;
}

}  // namespace

config::PrepareOptions applyTunDefaults(config::PrepareOptions o) {
    if (o.TunName.empty()) o.TunName = "ZelkVPN";
    if (o.TunAddress.empty()) o.TunAddress = "172.19.0.1";
    if (o.TunGateway.empty()) o.TunGateway = o.TunAddress;
    if (o.TunDNS.empty()) o.TunDNS = {"1.1.1.1", "8.8.8.8"};
    return o;
}

TunPlatform::TunPlatform(proc::CommandRunner& runner, launch::ProcessLauncher& launcher, Clock& clock,
                         std::unique_ptr<ProtectionSteps> protection, BypassRoutes bypass)
    : runner_(runner),
      launcher_(launcher),
      clock_(clock),
      protection_(std::move(protection)),
      bypass_(std::move(bypass)) {}

TunPlatform::~TunPlatform() {
    std::lock_guard lock(mu);
    if (protectCancel) protectCancel->fire();
    {
        std::lock_guard exitLock(exitMu);
        liveBridge_ = nullptr;
        lostHandler_ = nullptr;
    }
    cmd.reset();
    // executor_, the last member, runs what is queued and ends before the rest goes.
}

void TunPlatform::logSince(const char* what, Clock_::time_point since) {
    log::line(std::string("tun: ") + what + " in " + formatDuration(clock_.now() - since));
}

zelk::Status TunPlatform::Prepare(const config::PrepareOptions& options) {
    std::lock_guard lock(mu);
    log::line("tun: prepare start");
    const auto start = clock_.now();
    if (ready) return Error("platform already prepared");
    // The restore of the previous connection finishes before this one changes anything.
    executor_.drain();
    return prepareLocked(options, start);
}

zelk::Status TunPlatform::prepareLocked(config::PrepareOptions o, Clock_::time_point start) {
    if (o.Mode != kModeTun) return Error("unsupported platform mode");
    o = applyTunDefaults(std::move(o));
    if (o.Tun2SocksPath.empty()) return Error("tun2socks path is required");
    if (o.SocksListen.empty() || o.SocksPort == 0) return Error("local socks listen/port are required");

    (void)cleanupTunAdapters(runner_, o.TunName);

    launch::LaunchSpec launchSpec;
    launchSpec.program = fs::pathFromText(o.Tun2SocksPath);
    launchSpec.args = {"-device", "tun://" + o.TunName, "-proxy",
                 "socks5://" + o.SocksListen + ":" + std::to_string(o.SocksPort), "-loglevel", "error"};
    launchSpec.output = launch::Output::Capture;
    auto started = launcher_.start(launchSpec);
    if (!started) return Error::wrap("start tun2socks", started.error());
    std::unique_ptr<launch::Process> bridge = std::move(*started);
    auto exit = std::make_shared<BridgeExit>();
    exitDone = exit;
    bridge->onExit([this, exit, p = bridge.get()] { bridgeEnded(exit, *p); });

    // From here a failure takes down the routes this call added and ends the bridge.
    bool bypassTouched = false;
    int halfRoutes = 0;
    uint32_t tunIndex = 0;
    auto fail = [&](Error e) -> zelk::Status {
        if (halfRoutes >= 1) (void)deleteRoute(runner_, kLowHalf, kHalfMask, gatewayOf(o), tunIndex);
        if (halfRoutes >= 2) (void)deleteRoute(runner_, kHighHalf, kHalfMask, gatewayOf(o), tunIndex);
        if (bypassTouched) removeBypassRoutes();
        bridge->kill();
        bridge.reset();
        exitDone.reset();
        return e;
    };

    if (auto waited = waitForInterface(o.TunName, kInterfaceWaitAttempts); !waited) {
        // The adapter may have come up under a longer name ("ZelkVPN 2"); it is taken over only
        // while the bridge that should own it runs.
        if (bridge->exited()) return fail(waited.error());
        auto found = findInterfaceByPrefix(runner_, o.TunName);
        if (!found || found->empty()) return fail(waited.error());
        if (!renameInterface(runner_, *found, o.TunName)) o.TunName = *found;
    }
    logSince("interface ready", start);

    bypassTouched = true;
    if (auto st = applyBypassRoutes(o); !st) return fail(st.error());
    logSince("bypass routes", start);

    if (auto st = setInterfaceAddress(runner_, o.TunName, o.TunAddress, kTunMask); !st) return fail(st.error());
    if (auto st = setInterfaceMTU(runner_, o.TunName, defaultTunMTU); !st) return fail(st.error());
    logSince("interface config", start);

    auto index = interfaceIndex(runner_, o.TunName);
    if (!index) return fail(index.error());
    tunIndex = *index;
    if (auto st = addRoute(runner_, kLowHalf, kHalfMask, gatewayOf(o), tunIndex); !st) return fail(st.error());
    halfRoutes = 1;
    if (auto st = addRoute(runner_, kHighHalf, kHalfMask, gatewayOf(o), tunIndex); !st) return fail(st.error());
    halfRoutes = 2;
    logSince("routes", start);

    {
        std::unique_lock exitLock(exitMu);
        if (exit->done.fired()) {
            Error ended(exitMessage(exit->err, exit->output));
            exitLock.unlock();
            return fail(ended);
        }
        liveBridge_ = exit.get();
    }
    opts = o;
    cmd = std::move(bridge);
    ready = true;
    killSwitchActive_ = false;
    if (protectCancel) protectCancel->fire();
    protectCancel = std::make_shared<OneShot>();
    logSince("prepare done", start);

    ProtectionTarget target{o.TunName, o.TunDNS, dnsProtectionEnabled.load(),
                            [this] { return dnsProtectionEnabled.load(); }};
    executor_.post([this, target, cancel = protectCancel] { protection_->applyProtection(target, *cancel); });
    return {};
}

TunPlatform::ExitInfo TunPlatform::exitInfo() {
    if (!exitDone || !exitDone->done.fired()) return {};
    std::lock_guard lock(exitMu);
    return {true, exitDone->err, exitDone->output};
}

zelk::Status TunPlatform::waitForInterface(const std::string& name, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (interfaceIndex(runner_, name)) return {};
        if (const ExitInfo info = exitInfo(); info.exited) return Error(exitMessage(info.err, info.output));
        clock_.sleepFor(kInterfaceWaitPause);
    }
    return Error("interface " + quote(name) + " not found after waiting");
}

void TunPlatform::bridgeEnded(const std::shared_ptr<BridgeExit>& exit, const launch::Process& p) {
    std::lock_guard lock(exitMu);
    exit->err = p.exitError();
    exit->output = std::string(trimSpace(p.output()));
    exit->done.fire();
    if (liveBridge_ == exit.get()) executor_.post([this, exit] { reportLost(exit); });
}

void TunPlatform::reportLost(const std::shared_ptr<BridgeExit>& exit) {
    std::lock_guard lock(exitMu);
    if (liveBridge_ != exit.get()) return;  // a cleanup came first
    liveBridge_ = nullptr;
    const Error why(exitMessage(exit->err, exit->output));
    log::line("tun: bridge ended while connected: " + why.message());
    if (lostHandler_) lostHandler_(why);
}

void TunPlatform::SetConnectionLostHandler(std::function<void(const Error&)> handler) {
    std::lock_guard lock(exitMu);
    lostHandler_ = std::move(handler);
}

zelk::Status TunPlatform::applyBypassRoutes(const config::PrepareOptions& o) {
    // Routes an earlier connection left under the kill switch are replaced, not piled up.
    bypass_.removeBypassRoutes(runner_);
    return bypass_.applyBypassRoutes(runner_, o);
}

void TunPlatform::removeBypassRoutes() { bypass_.removeBypassRoutes(runner_); }

void TunPlatform::deleteHalfRoutes(const std::string& tunName, const std::string& gateway) {
    auto index = interfaceIndex(runner_, tunName);
    if (!index) return;
    (void)deleteRoute(runner_, kLowHalf, kHalfMask, gateway, *index);
    (void)deleteRoute(runner_, kHighHalf, kHalfMask, gateway, *index);
}

zelk::Status TunPlatform::Cleanup() {
    std::lock_guard lock(mu);
    log::line("tun: cleanup start");
    const auto start = clock_.now();
    if (!ready) {
        // The user disconnects while the kill switch holds an earlier connection's changes
        // (a reconnect tore it down and then failed): the user's word lets them go.
        if (killSwitchActive_ && manualDisconnect) {
            releaseHeld();
            logSince("cleanup of the held connection done", start);
        }
        return {};
    }
    if (protectCancel) {
        protectCancel->fire();
        protectCancel.reset();
    }
    {
        std::lock_guard exitLock(exitMu);
        liveBridge_ = nullptr;  // ending the bridge now is no lost connection
    }
    if (cmd) {
        const auto t = clock_.now();
        cmd->kill();
        (void)cmd->wait(kBridgeStopWait);
        cmd.reset();
        logSince("process stop", t);
    }
    // The protection task stops at its next test; a step under way finishes before anything
    // it did is undone.
    executor_.drain();

    if (killSwitchEnabled && !manualDisconnect) {
        ready = false;
        exitDone.reset();
        killSwitchActive_ = true;
        logSince("cleanup short-circuit (kill switch)", start);
        return {};
    }

    auto t = clock_.now();
    removeBypassRoutes();
    logSince("cleanup bypass routes", t);
    t = clock_.now();
    deleteHalfRoutes(opts.TunName, gatewayOf(opts));
    logSince("cleanup routes", t);
    t = clock_.now();
    (void)setInterfaceDHCP(runner_, opts.TunName);
    logSince("cleanup dhcp", t);
    t = clock_.now();
    protection_->removeDNSFirewallRules();
    logSince("cleanup dns firewall", t);
    t = clock_.now();
    protection_->restoreSystemDNS();
    logSince("cleanup dns restore", t);

    ready = false;
    exitDone.reset();
    killSwitchActive_ = false;
    manualDisconnect = false;
    logSince("cleanup done", start);
    executor_.post([this] { protection_->restoreIPv6(); });
    return {};
}

void TunPlatform::SetDefaults(const config::PrepareOptions& options) {
    std::lock_guard lock(mu);
    if (ready) return;
    opts = applyTunDefaults(options);
}

zelk::Status TunPlatform::SetKillSwitchEnabled(bool enabled) {
    std::lock_guard lock(mu);
    killSwitchEnabled = enabled;
    if (enabled || ready || !killSwitchActive_) return {};
    // Turned off while it holds a connection's changes: take them down now.
    releaseHeld();
    return {};
}

void TunPlatform::releaseHeld() {
    executor_.drain();
    removeBypassRoutes();
    deleteHalfRoutes(opts.TunName, gatewayOf(opts));
    (void)setInterfaceDHCP(runner_, opts.TunName);
    protection_->restoreIPv6();
    protection_->removeDNSFirewallRules();
    protection_->restoreSystemDNS();
    killSwitchActive_ = false;
}

void TunPlatform::SetManualDisconnect(bool enabled) {
    std::lock_guard lock(mu);
    manualDisconnect = enabled;
}

zelk::Status TunPlatform::SetDNSProtectionEnabled(bool enabled) {
    std::lock_guard lock(mu);
    dnsProtectionEnabled.store(enabled);
    if (ready && enabled) return protection_->applyDNSFirewallRules(opts.TunName, opts.TunDNS);
    if (!enabled) protection_->removeDNSFirewallRules();
    return {};
}

bool TunPlatform::prepared() const {
    std::lock_guard lock(mu);
    return ready;
}

bool TunPlatform::killSwitchActive() const {
    std::lock_guard lock(mu);
    return killSwitchActive_;
}

config::PrepareOptions TunPlatform::options() const {
    std::lock_guard lock(mu);
    return opts;
}

}  // namespace zelk::platform
