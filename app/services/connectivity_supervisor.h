#pragma once
// Owns a connection's life as the user sees it: connects a profile through the VPN service,
// publishes every step as a ConnectionStatus, checks after a connect that traffic really flows,
// watches the connection, recovers one that went dead, and disconnects with a bounded wait.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "app/models/connection_status.h"
#include "app/models/profile.h"
#include "app/services/clock.h"
#include "app/services/network_protection_service.h"
#include "app/services/vpn_service.h"

namespace zelk::app {

struct SupervisorOptions {
    // Where the probe opens a TCP connection; empty host or port 0: the build's endpoint.
    QString probeHost;
    quint16 probePort = 0;
    std::chrono::milliseconds probeTimeout{std::chrono::seconds(3)};
    std::chrono::milliseconds monitorInterval{std::chrono::seconds(6)};
    std::chrono::milliseconds disconnectLimit{std::chrono::seconds(2)};
    Clock* clock = nullptr;  // nullptr: the system clock
    // Replaces the TCP probe when set.
    std::function<QCoro::Task<bool>()> probe;
};

// What followCore() followed.
enum class CoreFollow {
    nothing,  // the core has what the app shows, or could not be read, or the app was busy
    ended,    // the app's connection ended without the app
    adopted,  // a connection another client made is the app's now
};

class ConnectivitySupervisor : public QObject {
    Q_OBJECT
public:
    static constexpr int kHistoryLimit = 50;
    static constexpr int kRecoveryAttempts = 3;

    ConnectivitySupervisor(VpnService& vpn, NetworkProtectionService& protection, SupervisorOptions options = {});
    ~ConnectivitySupervisor() override;

    // True once connected; every step is published. Never throws.
    QCoro::Task<bool> connectProfile(Profile profile);
    // The VPN service's result within the disconnect limit, false after it; true also when the
    // core, asked after a refusal, has no connection any more (it ended elsewhere just before).
    // Ends in the disconnected phase whatever the result, unless a connect made meanwhile took
    // over, and stops any recovery under way. Never throws.
    QCoro::Task<bool> disconnect();
    // The error phase of a failed connect ("Connection failed"), with what made it fail as its
    // detail when that is known.
    void markError(std::optional<QString> cause = std::nullopt);
    void markBlocked(QString error);
    // Shows the connection as the core has it, whichever client changed it. Connected: asks the
    // core whether the connection is still there and, when it has gone without the app (a
    // disconnect on the web page or through the API, a dead tunnel, a core restart, a core gone
    // with a stranger on its address), follows it: the monitor stops, a dead tunnel the kill switch
    // does not hold is taken down, and the end is published (disconnected, error "Connection
    // lost" with what the kill switch does, or error "Core not reachable"). With no connection
    // (disconnected, error or blocked, no recovery under way): a connection the core has up that
    // another client made (the web page, the API) becomes the app's as after a connect: published
    // connected, watched by the monitor, recovered with its profile, ended by the next disconnect
    // (connectionProfile() holds its id). Nothing in any other phase, or when a connect or
    // disconnect of the app's own came first. Never throws.
    QCoro::Task<CoreFollow> followCore();
    // Right after a disconnect that did not go through (its status shown as disconnected), shows
    // the tunnel as the core has it: one still up is the user's connection again (connected with
    // `profile`, watched as after a connect, the next disconnect sent); one that died or that the
    // kill switch holds, or a core gone, shows as followCore() shows it; an ended tunnel or an
    // unreadable core leaves the disconnected status. True when the tunnel is still up. Never throws.
    QCoro::Task<bool> followFailedDisconnect(std::optional<Profile> profile);
    // After the user's "Restore connectivity": a connection that ended with the kill switch
    // holding the network, which the core no longer holds, shows as disconnected. True when it
    // does now; false while a connection is under way or up, and when nothing was held. Never
    // throws.
    QCoro::Task<bool> followRelease();

    // The profile of the connection made, or being made or recovered: the one connected, or for a
    // connection taken from the core (followCore) a record holding only the core's id. None
    // after a disconnect.
    const std::optional<Profile>& connectionProfile() const { return _lastProfile; }
    // Published statuses, oldest first, at most kHistoryLimit.
    QList<ConnectionStatus> history() const { return _history; }
    // The last published status, or the start status (disconnected).
    const ConnectionStatus& currentStatus() const { return _current; }
    bool isRecovering() const { return _recovering; }
    // Coroutines this object started without waiting for them and that have not ended yet.
    int backgroundTasks() const { return _background; }

signals:
    // Every published status, delivered from the event loop in publishing order.
    void statusPublished(const zelk::app::ConnectionStatus& status);

private:
    void _setStatus(ConnectionStatus status);
    void _publish(ConnectionPhase phase, ConnectionStatus::Fields fields = {});
    void _publishCopy(QString detail, ConnectionStage stage);
    void _startInBackground(QCoro::Task<> task, const QString& what);
    QCoro::Task<> _counted(QCoro::Task<> task);

    QCoro::Task<> _postConnectChecks(quint64 epoch);
    QCoro::Task<bool> _checkConnectivity();
    QCoro::Task<bool> _probeTcp();
    void _startMonitor();
    void _stopMonitor();
    QCoro::Task<> _monitorTick();
    QCoro::Task<bool> _attemptRecovery(QString reason);
    QCoro::Task<bool> _recover(QString reason, quint64 epoch);
    QCoro::Task<bool> _disconnectWithTimeout();
    // Takes the tunnel down and publishes error "Recovery failed", unless a connect or
    // disconnect of the user's has bumped the epoch.
    QCoro::Task<> _failRecovery(quint64 epoch);
    // Ends the connection without the user's word (a reconnect disconnect: the kill switch's block
    // stays) and publishes `error`, with the hold in the detail when the core holds the network;
    // nothing once a connect or disconnect of the user's has bumped the epoch.
    QCoro::Task<> _endWithoutTheUser(quint64 epoch, QString error, ConnectionStage stage);
    quint64 _newEpoch(bool byDisconnect);
    QCoro::Task<> _takeDownDeadTunnel();
    // Publishes the end of a tunnel the core no longer has up (ended, failed, held or lost).
    void _publishEnd(CoreTunnel tunnel);

    VpnService& _vpn;
    NetworkProtectionService& _protection;
    SupervisorOptions _options;
    ConnectionStatus _current{ConnectionPhase::disconnected};
    QList<ConnectionStatus> _history;
    std::unique_ptr<QTimer> _monitorTimer;
    bool _recovering = false;
    int _failureCount = 0;
    std::optional<Profile> _lastProfile;
    // Bumped by every connect and disconnect; work begun under an older value stops at its
    // next step instead of acting on a connection that is no longer the user's.
    quint64 _epoch = 0;
    // Whether the latest bump came from disconnect(): a connect it overtook must take down the
    // tunnel it still brings up, while one overtaken by a newer connect leaves it to that one.
    bool _epochByDisconnect = false;
    int _background = 0;
};

}  // namespace zelk::app
