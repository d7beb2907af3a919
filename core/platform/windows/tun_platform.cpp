#include "core/platform/windows/tun_platform.h"

#include "common/base/duration.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/log/log.h"
#include "core/config/app_config.h"
#include "core/platform/windows/netcmd.h"
#include "core/platform/windows/tun_adapter.h"

namespace zelk::platform {
namespace {

using Clock_ = std::chrono::steady_clock;

constexpr std::string_view kModeTun = "tun";
constexpr std::string_view kTunMask = "255.255.255.0";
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
                         std::unique_ptr<ProtectionSteps> protection, ChangeJournal* journal, BypassRoutes bypass)
    : runner_(runner),
      launcher_(launcher),
      clock_(clock),
      protection_(std::move(protection)),
      journal_(journal != nullptr ? *journal : ownJournal_),
      bypass_(std::move(bypass)) {
    // Called from applyBypassRoutes, with mu held.
    bypass_.setPersist([this] { return persistLocked(); });
}

TunPlatform::~TunPlatform() {
    std::lock_guard lock(mu_);
    if (protectCancel_) protectCancel_->fire();
    {
        std::lock_guard exitLock(exitMu_);
        liveBridge_ = nullptr;
        liveProcess_.reset();
        lostHandler_ = nullptr;
    }
    cmd_.reset();
    // executor_, the last member, runs what is queued and ends before the rest goes.
}

void TunPlatform::logSince(const char* what, Clock_::time_point since) {
    log::line(std::string("tun: ") + what + " in " + formatDuration(clock_.now() - since));
}

zelk::Status TunPlatform::Prepare(const config::PrepareOptions& options) {
    std::lock_guard lock(mu_);
    log::line("tun: prepare start");
    const auto start = clock_.now();
    if (connectionUp()) return Error("platform already prepared");
    // The restore of the previous connection finishes before this one changes anything.
    executor_.drain();
    return prepareLocked(options, start);
}

zelk::Status TunPlatform::prepareLocked(config::PrepareOptions o, Clock_::time_point start) {
    if (o.Mode != kModeTun) return Error("unsupported platform mode");
    o = applyTunDefaults(std::move(o));
    if (o.Tun2SocksPath.empty()) return Error("tun2socks path is required");
    if (o.SocksListen.empty() || o.SocksPort == 0) return Error("local socks listen/port are required");

    if (!config::isValidTunName(o.TunName)) return Error("invalid TUN adapter name " + quote(o.TunName));
    // The kill switch's hold has to outlive a crash, and only the journal on disk carries it over.
    if (killSwitchEnabled_) {
        if (const std::string why = journal_.noFolder(); !why.empty()) {
            return Error("the kill switch cannot be armed: the network journal has no protected folder (" + why +
                         "); turn the kill switch off to connect without it");
        }
    }

    // An adapter an earlier connection left (its bridge gone, the record kept because the kill
    // switch held it or its removal failed) is taken down by its recorded identity first.
    if (!tun_.empty()) {
        const AdapterRemoval left = takeDownTunAdapter(runner_, tun_);
        (void)persistLocked();
        if (left == AdapterRemoval::Left) return Error("stale adapter " + quote(tun_.name) + " cannot be removed");
    }
    // The connection is set up only on the adapter its own bridge creates, so the name must be
    // free; what holds it is not this core's to remove or to configure.
    auto before = tunAdaptersBefore(runner_, o.TunName);
    if (!before) return before.error();

    // The bridge brings the adapter: its name is recorded first.
    tun_ = TunRecord{o.TunName, false, "", {}};
    if (auto st = persistLocked(); !st) {
        tun_ = TunRecord{};
        return st;
    }

    launch::LaunchSpec launchSpec;
    launchSpec.program = fs::pathFromText(o.Tun2SocksPath);
    launchSpec.args = {"-device",   "tun://" + o.TunName,
                       "-proxy",    "socks5://" + o.SocksListen + ":" + std::to_string(o.SocksPort),
                       "-loglevel", "error"};
    launchSpec.output = launch::Output::Capture;
    auto started = launcher_.start(launchSpec);
    if (!started) {
        tun_ = TunRecord{};
        (void)persistLocked();
        return Error::wrap("start tun2socks", started.error());
    }
    std::unique_ptr<launch::Process> bridge = std::move(*started);
    auto exit = std::make_shared<BridgeExit>();
    exitDone_ = exit;
    bridge->onExit([this, exit, p = bridge.get()] { bridgeEnded(exit, *p); });

    // From here a failure takes down the routes this call added and ends the bridge.
    bool bypassTouched = false;
    int halfRoutes = 0;
    uint32_t tunIndex = 0;
    // Set once the kill switch's block was made (or remade) for this connection.
    bool blockMade = false;
    auto fail = [&](Error e) -> zelk::Status {
        preparing_ = false;
        // A hold goes on blocking; a connect from idle that failed gives the host back.
        if (blockMade && state_ != TunState::Held) {
            if (!protection_->removeKillSwitchBlock()) log::line("tun: the kill switch's block cannot be removed");
        }
        if (halfRoutes >= 1) (void)deleteRoute(runner_, kLowHalf, kHalfMask, gatewayOf(o), tunIndex);
        if (halfRoutes >= 2) (void)deleteRoute(runner_, kHighHalf, kHalfMask, gatewayOf(o), tunIndex);
        if (bypassTouched) removeBypassRoutes();
        bridge->kill();
        if (!tun_.adapter.empty()) {
            // The bridge's adapter normally goes with it; one that outlives it is removed, and
            // stays recorded when it cannot be.
            (void)bridge->wait(kBridgeStopWait);
            (void)takeDownTunAdapter(runner_, tun_);
        } else {
            tun_ = TunRecord{};
        }
        bridge.reset();
        exitDone_.reset();
        (void)persistLocked();
        return e;
    };

    // The adapter may also come up under a longer name ("ZelkVPN 2"); it is taken over only while
    // the bridge that should own it runs.
    auto waited = waitForInterface(o.TunName, kInterfaceWaitAttempts);
    if (!waited && bridge->exited()) return fail(waited.error());
    // The bridge's adapter is the Wintun adapter of the name that was not there before it started.
    auto now = listNetAdapters(runner_, o.TunName);
    if (!now) return fail(waited ? Error::wrap("list adapters", now.error()) : waited.error());
    const auto own = newTunAdapter(*now, *before, o.TunName, waited.ok());
    if (!own) {
        if (!waited) return fail(waited.error());
        return fail(Error("the adapter " + quote(o.TunName) + " that appeared is not the bridge's"));
    }
    // Journaled by its identity before anything is done to it.
    tun_ = TunRecord{own->Name, false, "", own->identity()};
    if (auto st = persistLocked(); !st) return fail(st.error());
    log::line("tun: the bridge's adapter is " + quote(own->Name) + " (" + own->InterfaceGuid + " " + own->PnPDeviceID + ")");
    if (!waited) {
        if (renameInterface(runner_, own->Name, o.TunName)) {
            tun_.name = o.TunName;
        } else {
            o.TunName = own->Name;
        }
    }
    logSince("interface ready", start);

    // The adapter's address and the half-range routes through it are recorded with the host
    // routes, before the first of them.
    tun_ = TunRecord{o.TunName, true, gatewayOf(o), tun_.adapter};
    bypassTouched = true;
    if (auto st = applyBypassRoutes(o); !st) return fail(st.error());
    if (auto st = persistLocked(); !st) return fail(st.error());
    logSince("bypass routes", start);

    // With the kill switch on, the block stands for the whole connection, before the routes move
    // any traffic into the tunnel: from then on the tunnel's death, a crash of this core or a power
    // cut changes nothing. The tunnel is let through by its address, so the block needs no lifting
    // when the routes come. With the switch off, a block an earlier connection left goes.
    const KillSwitchScope scope{bypass_.bypassIPs(), o.TunAddress};
    if (killSwitchEnabled_) {
        blockMade = true;
        // Armed before the first rule is made: a crash from here on is held at the next start, as
        // one while connected is.
        preparing_ = true;
        if (auto st = persistLocked(); !st) return fail(st.error());
        if (auto st = protection_->applyKillSwitchBlock(scope); !st) {
            return fail(Error::wrap("the kill switch cannot block traffic outside the tunnel", st.error()));
        }
        logSince("kill switch block", start);
    } else if (!protection_->removeKillSwitchBlock()) {
        return fail(Error("the kill switch's block rules cannot be removed"));
    }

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
        std::unique_lock exitLock(exitMu_);
        if (exit->done.fired()) {
            Error ended(exitMessage(exit->err, exit->output));
            exitLock.unlock();
            return fail(ended);
        }
        liveBridge_ = exit.get();
        liveScope_ = scope;
        endedFor_.reset();
        // Before the bridge is live to its report, which may lose it at once.
        state_ = TunState::Prepared;
        preparing_ = false;
    }
    opts_ = o;
    cmd_ = std::move(bridge);
    {
        std::lock_guard exitLock(exitMu_);
        liveProcess_ = cmd_;
    }
    (void)persistLocked();
    if (protectCancel_) protectCancel_->fire();
    protectCancel_ = std::make_shared<OneShot>();
    logSince("prepare done", start);

    // "connected" is answered once the connection's leak protection (DNS, the DNS rules, IPv6 off)
    // is in place, not while it is still being applied. It runs on the executor all the same, so
    // the report of a bridge that dies meanwhile comes after it, as it does for a cleanup.
    ProtectionTarget target{o.TunName, o.TunDNS, dnsProtectionEnabled_.load(),
                            [this] { return dnsProtectionEnabled_.load(); }};
    auto applied = std::make_shared<Completion>();
    executor_.post([this, target, cancel = protectCancel_, applied] {
        // Fired however the task ends, so the connect never waits for one that threw.
        struct FireAtEnd {
            Completion& c;
            ~FireAtEnd() { c.fire(); }
        } end{*applied};
        protection_->applyProtection(target, *cancel);
    });
    // Every command of the task is bounded (kCommandTimeout), so the wait is too.
    applied->wait();
    logSince("prepare answered after the protection", start);
    return {};
}

TunPlatform::ExitInfo TunPlatform::exitInfo() {
    if (!exitDone_ || !exitDone_->done.fired()) return {};
    std::lock_guard lock(exitMu_);
    return {true, exitDone_->err, exitDone_->output};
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
    std::lock_guard lock(exitMu_);
    exit->err = p.exitError();
    exit->output = std::string(trimSpace(p.output()));
    exit->done.fire();
    if (liveBridge_ == exit.get()) executor_.post([this, exit] { reportLost(exit); });
}

// On the executor, without mu: a cleanup that runs meanwhile waits for this to end (it drains
// the executor) before it touches the network.
void TunPlatform::reportLost(const std::shared_ptr<BridgeExit>& exit) {
    KillSwitchScope scope;
    std::optional<Error> endedFor;
    {
        std::lock_guard lock(exitMu_);
        if (liveBridge_ != exit.get()) return;  // a cleanup came first
        liveBridge_ = nullptr;
        liveProcess_.reset();
        scope = liveScope_;
        endedFor = std::move(endedFor_);
        endedFor_.reset();
    }
    const Error why = endedFor ? *endedFor : Error(exitMessage(exit->err, exit->output));
    log::line("tun: bridge ended while connected: " + why.message());
    // The adapter went with the bridge, and with it the routes into the tunnel. With the kill switch
    // on its block stands already (made again here only if it could not be made then), and the
    // hold is recorded, so a restart of the core keeps it (persistLocked keeps it so while the
    // switch stays on).
    auto prepared = TunState::Prepared;
    state_.compare_exchange_strong(prepared, TunState::Lost);
    if (killSwitchEnabled_.load()) {
        auto st = journal_.update([&](NetworkRecord& r) { r.held = r.held || killSwitchEnabled_.load(); });
        if (!st) log::line("tun: record the kill switch's hold: " + st.error().message());
        holdBlock(scope);
        log::line("tun: the kill switch holds the network until it is turned off or the connection is ended");
    }
    std::lock_guard lock(exitMu_);
    if (lostHandler_) lostHandler_(why);
}

void TunPlatform::holdBlock(const KillSwitchScope& scope) {
    const auto start = clock_.now();
    if (auto st = protection_->applyKillSwitchBlock(scope); !st) {
        log::line("tun: the kill switch cannot block traffic outside the tunnel: " + st.error().message());
        return;
    }
    logSince("kill switch block", start);
}

void TunPlatform::SetConnectionLostHandler(std::function<void(const Error&)> handler) {
    std::lock_guard lock(exitMu_);
    lostHandler_ = std::move(handler);
}

void TunPlatform::EndTunnel(const Error& why) {
    std::shared_ptr<launch::Process> bridge;
    {
        std::lock_guard lock(exitMu_);
        if (liveBridge_ == nullptr) return;  // no connection up, or its end is reported already
        bridge = liveProcess_.lock();
        if (!bridge) return;
        if (!endedFor_) endedFor_ = why;
    }
    log::line("tun: ending the bridge: " + why.message());
    // Its end is reported as any death of the bridge is (the hold or failed), with why.
    bridge->kill();
}

zelk::Status TunPlatform::applyBypassRoutes(const config::PrepareOptions& o) {
    // Routes an earlier connection left under the kill switch are replaced, not piled up.
    bypass_.removeBypassRoutes(runner_);
    return bypass_.applyBypassRoutes(runner_, o);
}

void TunPlatform::removeBypassRoutes() { bypass_.removeBypassRoutes(runner_); }

KillSwitchScope TunPlatform::connectionScope() const { return {bypass_.bypassIPs(), opts_.TunAddress}; }

bool TunPlatform::connectionUp() const {
    const TunState s = state_;
    return s == TunState::Prepared || s == TunState::Lost;
}

zelk::Status TunPlatform::persistLocked(bool armable) {
    const TunState s = state_;
    auto st = journal_.update([&](NetworkRecord& r) {
        r.held = s == TunState::Held || (s == TunState::Lost && killSwitchEnabled_.load());
        r.armed = armable && (connectionUp() || preparing_) && killSwitchEnabled_.load();
        r.tun = tun_;
        r.bypass = bypass_.record();
    });
    if (!st) return Error::wrap("record network changes", st.error());
    return {};
}

zelk::Status TunPlatform::Cleanup(orchestrator::DisconnectReason why) {
    std::lock_guard lock(mu_);
    log::line("tun: cleanup start");
    const auto start = clock_.now();
    const bool usersWord = why == orchestrator::DisconnectReason::User;
    if (!connectionUp()) {
        // The user disconnects while the kill switch holds an earlier connection's changes
        // (a reconnect tore it down and then failed): the user's word lets them go.
        if (state_ == TunState::Held && usersWord) {
            releaseHeld();
            logSince("cleanup of the held connection done", start);
        }
        return {};
    }
    // Without the user's word the kill switch holds the network: its block stands already (it is
    // made again here only if it could not be made before), so nothing leaves in the clear once
    // the bridge is gone.
    const bool hold = killSwitchEnabled_ && !usersWord;
    if (hold) {
        holdBlock(connectionScope());
    } else {
        // A core that ends during the undo below finishes it at its next start, rather than
        // holding the network of a connection the user ended.
        (void)persistLocked(false);
    }
    if (protectCancel_) {
        protectCancel_->fire();
        protectCancel_.reset();
    }
    {
        std::lock_guard exitLock(exitMu_);
        liveBridge_ = nullptr;  // ending the bridge now is no lost connection
        liveProcess_.reset();
    }
    if (cmd_) {
        const auto t = clock_.now();
        cmd_->kill();
        (void)cmd_->wait(kBridgeStopWait);
        cmd_.reset();
        logSince("process stop", t);
    }
    // The protection task stops at its next test; a step under way finishes before anything
    // it did is undone.
    executor_.drain();

    if (hold) {
        state_ = TunState::Held;
        exitDone_.reset();
        // A core that ends now must find the hold at its next start, not undo it.
        if (auto st = persistLocked(); !st) log::line("tun: " + st.error().message());
        logSince("cleanup short-circuit (kill switch)", start);
        return {};
    }
    takeDownAll(start, false);
    return {};
}

void TunPlatform::takeDownAll(Clock_::time_point start, bool inline_) {
    undoRecorded(false);
    state_ = TunState::Idle;
    exitDone_.reset();
    (void)persistLocked();
    logSince("cleanup done", start);
    if (inline_) {
        protection_->restoreIPv6();
        return;
    }
    auto work = std::make_shared<Completion>();
    cleanupWork_ = work;
    executor_.post([this, work] {
        // Fired however the restore ends, so no waiter is left for its full limit.
        struct FireAtEnd {
            Completion& c;
            ~FireAtEnd() { c.fire(); }
        } end{*work};
        protection_->restoreIPv6();
    });
}

bool TunPlatform::WaitForCleanupWork(std::chrono::milliseconds limit) {
    const std::shared_ptr<Completion> work = cleanupWork_;
    return !work || work->waitFor(limit);
}

void TunPlatform::SetDefaults(const config::PrepareOptions& options) {
    std::lock_guard lock(mu_);
    if (connectionUp()) return;
    opts_ = applyTunDefaults(options);
}

zelk::Status TunPlatform::SetKillSwitchEnabled(bool enabled) {
    std::lock_guard lock(mu_);
    killSwitchEnabled_ = enabled;
    if (connectionUp()) {
        // A connection whose bridge died is held while the switch is on; turned off, the switch
        // gives the host back at once (the dead connection would otherwise keep DNS pointing
        // into the tunnel until a disconnect). The report of the death, if one is under way,
        // finishes first.
        if (!enabled) {
            // A bridge that has ended has its report queued by now (both happen under exitMu).
            bool ended = false;
            {
                std::lock_guard exitLock(exitMu_);
                ended = exitDone_ && exitDone_->done.fired();
            }
            if (ended) executor_.drain();
        }
        if (!enabled && state_ == TunState::Lost) {
            const auto start = clock_.now();
            log::line("tun: the kill switch is off: taking down the connection whose bridge ended");
            if (protectCancel_) {
                protectCancel_->fire();
                protectCancel_.reset();
            }
            cmd_.reset();
            takeDownAll(start, true);
            return {};
        }
        // Turned on while connected: the block stands from now, and a dead tunnel is held as if it
        // had died under the switch. Turned off while the tunnel lives: the block goes.
        if (enabled) {
            holdBlock(connectionScope());
        } else if (!protection_->removeKillSwitchBlock()) {
            log::line("tun: the kill switch's block rules cannot be removed");
        }
        // Held or not, armed or not: the record follows the switch.
        (void)persistLocked();
        return {};
    }
    if (enabled || state_ != TunState::Held) return {};
    // Turned off while it holds a connection's changes: take them down now.
    releaseHeld();
    return {};
}

bool TunPlatform::ReleaseHold() {
    std::lock_guard lock(mu_);
    if (state_ != TunState::Held) return false;
    const auto start = clock_.now();
    releaseHeld();
    logSince("cleanup of the held connection done", start);
    return true;
}

void TunPlatform::undoRecorded(bool withIPv6) {
    auto t = clock_.now();
    removeBypassRoutes();
    logSince("cleanup bypass routes", t);
    t = clock_.now();
    // Its routes go with it; an adapter that cannot be removed stays recorded for the next try.
    (void)takeDownTunAdapter(runner_, tun_);
    logSince("cleanup adapter", t);
    if (withIPv6) protection_->restoreIPv6();
    t = clock_.now();
    protection_->removeDNSFirewallRules();
    logSince("cleanup dns firewall", t);
    t = clock_.now();
    protection_->restoreSystemDNS();
    logSince("cleanup dns restore", t);
    // Last, once DNS is back: traffic may flow again.
    if (!protection_->removeKillSwitchBlock()) log::line("tun: the kill switch's block rules cannot be removed");
}

void TunPlatform::releaseHeld() {
    executor_.drain();
    undoRecorded(true);
    state_ = TunState::Idle;
    (void)persistLocked();
}

void TunPlatform::RepairFromJournal() {
    std::lock_guard lock(mu_);
    auto found = journal_.load();
    if (!found) {
        log::line("tun: the network journal cannot be read, nothing repaired: " + found.error().message());
        return;
    }
    const NetworkRecord& rec = *found;
    if (rec.empty()) return;
    tun_ = rec.tun;
    bypass_.adopt(rec.bypass);
    protection_->adopt(rec);
    if (rec.held || rec.armed) {
        // The kill switch keeps them until the user's word: the switch turned off (start-up
        // hands the setting over next), a disconnect, or a connection that takes them over. A
        // connection that was up when the last run ended (a crash, a power cut) is held the same
        // way: that is the unexpected end the switch is for.
        state_ = TunState::Held;
        log::line(std::string(rec.held ? "tun: the kill switch still holds the last connection's changes: "
                                       : "tun: the core ended while connected with the kill switch on; it holds the "
                                         "network: ") +
                  describe(rec));
        // A block the journal names as complete for the same scope is read back and kept as it
        // stands; one that lost a part is made again.
        holdBlock(rec.killSwitch.rules ? rec.killSwitch.scope : KillSwitchScope{rec.bypass.ips, ""});
        (void)persistLocked();
        return;
    }
    log::line("tun: repairing what a core that ended while connected left: " + describe(rec));
    const auto start = clock_.now();
    undoRecorded(false);
    protection_->restoreIPv6();
    (void)persistLocked();
    const NetworkRecord left = journal_.current();
    if (left.empty()) {
        logSince("repair done", start);
    } else {
        log::line("tun: repair left for the next disconnect: " + describe(left));
    }
}

zelk::Status TunPlatform::SetDNSProtectionEnabled(bool enabled) {
    std::lock_guard lock(mu_);
    dnsProtectionEnabled_.store(enabled);
    if (connectionUp() && enabled) return protection_->applyDNSFirewallRules(opts_.TunName, opts_.TunDNS);
    if (!enabled) protection_->removeDNSFirewallRules();
    return {};
}

TunState TunPlatform::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

bool TunPlatform::prepared() const {
    std::lock_guard lock(mu_);
    return connectionUp();
}

bool TunPlatform::killSwitchActive() const {
    std::lock_guard lock(mu_);
    return state_ == TunState::Held;
}

config::PrepareOptions TunPlatform::options() const {
    std::lock_guard lock(mu_);
    return opts_;
}

}  // namespace zelk::platform
