#pragma once
// TunPlatform: while a profile is connected it runs the TUN bridge (tun2socks.exe) against the
// proxy program's SOCKS inbound, sends all IPv4 traffic into the bridge's adapter through two
// half-range routes, keeps the server outside the tunnel with host routes and has the
// protection applied in the background. It records every change it makes, so Cleanup undoes
// those and nothing else.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/launch/process_launcher.h"
#include "common/proc/command_runner.h"
#include "core/config/prepare_options.h"
#include "core/orchestrator/parts.h"
#include "core/platform/windows/bypass_routes.h"
#include "core/platform/windows/netcmd.h"
#include "core/platform/windows/tun_platform_background.h"
#include "core/platform/windows/tun_platform_protection.h"

namespace zelk::platform {

inline constexpr int64_t defaultTunMTU = 1500;
inline constexpr int kInterfaceWaitAttempts = 20;
inline constexpr std::chrono::milliseconds kInterfaceWaitPause{300};

// Empty TunName, TunAddress, TunGateway and TunDNS take "ZelkVPN", "172.19.0.1", the
// address, and "1.1.1.1", "8.8.8.8".
config::PrepareOptions applyTunDefaults(config::PrepareOptions o);

// Where the platform is. Its transitions:
//   Idle     -> Prepared  Prepare succeeds (a failed one stays where it was)
//   Prepared -> Lost      the bridge ends by itself (the kill switch on: its block goes up)
//   Prepared, Lost -> Idle   Cleanup by the user's word, or with the kill switch off (the
//                            undo); Lost also when the kill switch is turned off
//   Prepared, Lost -> Held   Cleanup without the user's word, the kill switch on
//   Held     -> Prepared  Prepare succeeds (the new connection takes the changes over)
//   Held     -> Idle      the kill switch turned off, Cleanup by the user's word, ReleaseHold
//   Idle     -> Held      at start, when the journal says the last run held or was armed
enum class TunState {
    Idle,      // no connection's change in place (beyond what a failed undo left recorded)
    Prepared,  // the bridge of a connection runs and its changes are made
    Lost,      // prepared, but the bridge ended by itself: held while the kill switch is on
    Held,      // no connection: the kill switch keeps the last one's changes and blocks traffic
};

class TunPlatform final : public orchestrator::Platform {
public:
    // Each change is written to journal before it is made (none: the record lives in memory
    // only); protection writes to the same journal.
    TunPlatform(proc::CommandRunner& runner, launch::ProcessLauncher& launcher, Clock& clock,
                std::unique_ptr<ProtectionSteps> protection, ChangeJournal* journal = nullptr,
                BypassRoutes bypass = BypassRoutes());
    // Ends the bridge and waits for the background tasks; the network stays as it is, and so
    // does the journal.
    ~TunPlatform() override;

    // At start, before the API serves: what the journal of an earlier run names. A connection
    // that ended with that run is undone by the steps of a disconnect (its TUN adapter removed
    // when it outlived its bridge, found by its recorded identity); what cannot be undone now
    // stays recorded for the next disconnect.
    // Changes the kill switch held stay held, and so does a connection that was up with the
    // kill switch on when that run ended: outbound traffic is blocked but to its server.
    void RepairFromJournal();

    // Starts the bridge and sets the network up, the kill switch's block first when the switch is
    // on; returns once the connection's leak protection is in place. A failure leaves nothing of
    // this call behind.
    zelk::Status Prepare(const config::PrepareOptions& options) override;
    // Ends the bridge and undoes the network changes, or, when the kill switch is on and why is
    // not the user's word, holds them (the block, which stands from the connect on, keeps
    // everything but the server out). With no connection up, the user's word lets a hold go.
    // Always succeeds.
    zelk::Status Cleanup(orchestrator::DisconnectReason why) override;
    void SetConnectionLostHandler(std::function<void(const Error&)> handler) override;
    // The proxy program died: the bridge is ended as a lost connection, reported with why.
    void EndTunnel(const Error& why) override;
    // Waits, at most limit, until the work a full Cleanup leaves to the background (IPv6 bindings
    // back on, the IPv6 rule removed) has ended. True when it has, or when there was none. Takes
    // no lock that Prepare holds, so a connect made meanwhile goes ahead.
    bool WaitForCleanupWork(std::chrono::milliseconds limit);

    // Stored with the defaults filled in; ignored while prepared.
    void SetDefaults(const config::PrepareOptions& options);
    // Turned on while connected, the block goes up at once. Turned off, it gives back everything
    // the switch holds: a connection that ended without the user's word (its block included), one
    // whose bridge died and that is still prepared, or the block of a live connection.
    zelk::Status SetKillSwitchEnabled(bool enabled);
    // The user's disconnect while no connection is up: a hold the kill switch keeps is let go
    // (the network as before its connection). False when nothing was held.
    bool ReleaseHold();
    zelk::Status SetDNSProtectionEnabled(bool enabled);

    // What tests and the API read back: prepared is Prepared or Lost, killSwitchActive Held.
    TunState state() const;
    bool prepared() const;
    bool killSwitchActive() const;
    config::PrepareOptions options() const;

private:
    struct BridgeExit;
    struct ExitInfo {
        bool exited = false;
        zelk::Status err;
        std::string output;
    };

    zelk::Status prepareLocked(config::PrepareOptions o, std::chrono::steady_clock::time_point start);
    ExitInfo exitInfo();
    zelk::Status waitForInterface(const std::string& name, int attempts);
    zelk::Status applyBypassRoutes(const config::PrepareOptions& o);
    void removeBypassRoutes();
    // Undoes every recorded change, the steps of a full cleanup. The IPv6 bindings and rule come
    // back too when withIPv6 is set (before the DNS rules go); otherwise the caller restores them
    // (a full cleanup does it on the executor). Called with mu held.
    void undoRecorded(bool withIPv6);
    // Takes down what a connection held by the kill switch left in place. Called with mu held.
    void releaseHeld();
    // The full road of a cleanup once the bridge is stopped: every change undone, the platform
    // idle; IPv6 comes back on the executor, or at once when inline. Called with mu held.
    void takeDownAll(std::chrono::steady_clock::time_point start, bool inline_);
    // The kill switch's block for scope (nothing runs when it stands for it already). Logged when
    // it cannot be made.
    void holdBlock(const KillSwitchScope& scope);
    // What the block of the prepared connection lets through: its server, its tunnel. Called with
    // mu held.
    KillSwitchScope connectionScope() const;
    // The platform's part of the journal; unarmed while a connection is taken down on the user's
    // word (a core that ends then finishes the undo at its next start). Called with mu held.
    zelk::Status persistLocked(bool armable = true);
    // Prepared or Lost: a connection is up.
    bool connectionUp() const;
    void bridgeEnded(const std::shared_ptr<BridgeExit>& exit, const launch::Process& p);
    void reportLost(const std::shared_ptr<BridgeExit>& exit);
    void logSince(const char* what, std::chrono::steady_clock::time_point since);

    proc::CommandRunner& runner_;
    launch::ProcessLauncher& launcher_;
    Clock& clock_;
    std::unique_ptr<ProtectionSteps> protection_;

    // Held for the whole of Prepare, Cleanup and each setter, the commands they run included.
    mutable std::mutex mu_;
    config::PrepareOptions opts_;
    std::shared_ptr<launch::Process> cmd_;
    // Written under mu, but for Prepared -> Lost, which the report of the bridge's end makes
    // without it (a cleanup cuts that report off and waits for it before it changes the state).
    std::atomic<TunState> state_{TunState::Idle};
    // A connect has begun making the kill switch's block and is not done: armed as a connection is.
    bool preparing_ = false;
    std::shared_ptr<BridgeExit> exitDone_;
    std::shared_ptr<OneShot> protectCancel_;
    ChangeJournal ownJournal_;
    ChangeJournal& journal_;
    TunRecord tun_;        // the adapter of the connection and its half-range routes
    BypassRoutes bypass_;  // bypassGateway and bypassIPs
    // The two settings; read without mu by the report of a lost bridge and the protection task.
    std::atomic<bool> killSwitchEnabled_{false};
    std::atomic<bool> dnsProtectionEnabled_{false};

    // The background work of the last full Cleanup, read by WaitForCleanupWork without mu.
    std::atomic<std::shared_ptr<Completion>> cleanupWork_;

    // The live bridge's record, for its exit waiter, the report of its end and EndTunnel, which
    // must never wait for mu (a cleanup holds mu while it ends the bridge and waits for the
    // report). Taken after mu, never before it.
    std::mutex exitMu_;
    // The bridge of the prepared connection, while its end is to be reported.
    const BridgeExit* liveBridge_ = nullptr;
    // What the kill switch's block of the prepared connection lets through, for the report of its
    // bridge's death.
    KillSwitchScope liveScope_;
    // The live bridge's process, for EndTunnel, and the reason its end is to be reported with
    // when the tunnel died of something else.
    std::weak_ptr<launch::Process> liveProcess_;
    std::optional<Error> endedFor_;
    std::function<void(const Error&)> lostHandler_;

    // Last member: it is stopped first, after the destructor has ended the bridge.
    SerialExecutor executor_;
};

}  // namespace zelk::platform
