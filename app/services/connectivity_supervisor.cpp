#include "app/services/connectivity_supervisor.h"

#include <exception>
#include <utility>

#include <QCoro/QCoroSignal>
#include <QDebug>
#include <QPointer>
#include <QTcpSocket>

#include "app/services/background.h"
#include "app/services/endpoints.h"
#include "app/services/wait_at_most.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kRestartPause = 600ms;

// Said in the details when a connection the app ended itself is left to the kill switch's hold.
const char* const kHeldDetail = "The kill switch blocks all traffic until you connect again or turn it off.";
constexpr std::chrono::milliseconds kRecoveryBackoff[ConnectivitySupervisor::kRecoveryAttempts] = {1s, 2s, 4s};

}  // namespace

ConnectivitySupervisor::ConnectivitySupervisor(VpnService& vpn, NetworkProtectionService& protection,
                                               SupervisorOptions options)
    : _vpn(vpn), _protection(protection), _options(std::move(options)) {
    if (_options.probeHost.isEmpty()) _options.probeHost = QString::fromLatin1(endpoints::kProbeHost);
    if (_options.probePort == 0) _options.probePort = endpoints::kProbePort;
    if (!_options.clock) _options.clock = &Clock::system();
}

ConnectivitySupervisor::~ConnectivitySupervisor() { _stopMonitor(); }

void ConnectivitySupervisor::_setStatus(ConnectionStatus status) {
    _current = status;
    _history.append(status);
    while (_history.size() > kHistoryLimit) _history.removeFirst();
    // Listeners hear of a status from the event loop, never inside the step that published it.
    QMetaObject::invokeMethod(
        this, [this, status] { emit statusPublished(status); }, Qt::QueuedConnection);
}

void ConnectivitySupervisor::_publish(ConnectionPhase phase, ConnectionStatus::Fields fields) {
    fields.timestamp = _options.clock->now();
    _setStatus(ConnectionStatus(phase, std::move(fields)));
}

void ConnectivitySupervisor::_publishCopy(QString detail, ConnectionStage stage) {
    _setStatus(_current.copyWith(std::move(detail), stage, std::nullopt, _options.clock->now()));
}

void ConnectivitySupervisor::_startInBackground(QCoro::Task<> task, const QString& what) {
    ++_background;
    startInBackground(_counted(std::move(task)), what);
}

QCoro::Task<> ConnectivitySupervisor::_counted(QCoro::Task<> task) {
    const QPointer<ConnectivitySupervisor> self(this);
    try {
        co_await task;
    } catch (...) {
        if (self) --self->_background;
        throw;
    }
    if (self) --self->_background;
}

QCoro::Task<bool> ConnectivitySupervisor::connectProfile(Profile profile) {
    const quint64 epoch = _newEpoch(false);
    const QString id = profile.id;
    _lastProfile = std::move(profile);
    _publish(ConnectionPhase::connecting,
             {.stage = ConnectionStage::startingEngine, .detail = QStringLiteral("Starting VPN core")});
    _publishCopy(QStringLiteral("Creating tunnel"), ConnectionStage::creatingTunnel);

    const bool connected = co_await _vpn.connectById(id);
    if (_epoch != epoch) {
        // The user disconnected while the core was bringing the tunnel up: the disconnect has
        // already been published, so take down what came up late and say nothing. A newer
        // connect owns the tunnel instead and publishes for itself.
        if (connected && _epochByDisconnect) co_await _disconnectWithTimeout();
        co_return false;
    }
    if (!connected) {
        _publish(ConnectionPhase::error, {.error = QStringLiteral("Failed to start VPN")});
        co_return false;
    }
    _publishCopy(QStringLiteral("Applying routes"), ConnectionStage::applyingRoutes);
    _publishCopy(QStringLiteral("Applying firewall rules"), ConnectionStage::applyingFirewall);
    _publish(ConnectionPhase::connected, {.detail = QStringLiteral("Connected")});
    _startMonitor();
    // Runs up to its first wait right here, so its first status is out before the caller
    // hears of the connect.
    _startInBackground(_postConnectChecks(epoch), QStringLiteral("Post-connect checks failed: "));
    co_return true;
}

QCoro::Task<> ConnectivitySupervisor::_postConnectChecks(quint64 epoch) {
    const auto current = [this, epoch] { return _epoch == epoch && _current.phase() == ConnectionPhase::connected; };
    try {
        _publishCopy(QStringLiteral("Applying DNS protection"), ConnectionStage::applyingDns);
        try {
            co_await _protection.fetchStatus();
        } catch (const std::exception& e) {
            // Only looked at, never used: not knowing it must not keep the connection from being
            // checked, nor the stage from moving on.
            qWarning().noquote()
                << QStringLiteral("ZelkVPN: the protection status could not be read: %1").arg(QString::fromUtf8(e.what()));
        }
        if (!current()) co_return;
        _publishCopy(QStringLiteral("Verifying connectivity"), ConnectionStage::verifyingConnectivity);
        const bool reachable = co_await _checkConnectivity();
        if (!current()) co_return;
        if (reachable) {
            // Verified: the connection is settled, as after a recovery.
            _publish(ConnectionPhase::connected, {.detail = QStringLiteral("Connected")});
            co_return;
        }

        const bool recovered = co_await _attemptRecovery(QStringLiteral("Initial connectivity check failed"));
        // Only a recovery that did not run leaves the phase connected here.
        if (recovered || !current()) co_return;
        co_await _endWithoutTheUser(epoch, QStringLiteral("Connectivity check failed"),
                                    ConnectionStage::verifyingConnectivity);
    } catch (const std::exception&) {
        // A failed check leaves the status as it was; the monitor keeps watching.
    }
}

QCoro::Task<bool> ConnectivitySupervisor::_checkConnectivity() {
    if (_options.probe) {
        auto probe = _options.probe();
        co_return co_await probe;
    }
    co_return co_await _probeTcp();
}

// Opens a TCP connection to the probe address and closes it at once; nothing is sent. A refusal
// ends the probe at once, silence after the probe's time limit.
QCoro::Task<bool> ConnectivitySupervisor::_probeTcp() {
    QTcpSocket socket;
    CompletionRelay settled;
    QObject::connect(&socket, &QTcpSocket::connected, &settled, &CompletionRelay::completed);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &settled, &CompletionRelay::completed);
    auto settledSignal = qCoro(&settled, &CompletionRelay::completed, _options.probeTimeout);
    socket.connectToHost(_options.probeHost, _options.probePort);
    if (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        co_await settledSignal;
    }
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return connected;
}

void ConnectivitySupervisor::_startMonitor() {
    _stopMonitor();
    _failureCount = 0;
    _monitorTimer = std::make_unique<QTimer>();
    _monitorTimer->setInterval(_options.monitorInterval);
    // Ticks do not wait for each other; one that finds the connection recovering does nothing.
    connect(_monitorTimer.get(), &QTimer::timeout, this,
            [this] { _startInBackground(_monitorTick(), QStringLiteral("Connectivity monitor failed: ")); });
    _monitorTimer->start();
}

void ConnectivitySupervisor::_stopMonitor() { _monitorTimer.reset(); }

QCoro::Task<> ConnectivitySupervisor::_monitorTick() {
    if (_current.phase() != ConnectionPhase::connected) co_return;
    const quint64 epoch = _epoch;
    const bool reachable = co_await _checkConnectivity();
    if (_epoch != epoch) co_return;
    if (reachable) {
        _failureCount = 0;
        co_return;
    }
    if (++_failureCount >= 2) co_await _attemptRecovery(QStringLiteral("Connectivity lost"));
}

QCoro::Task<bool> ConnectivitySupervisor::_attemptRecovery(QString reason) {
    if (_recovering || !_lastProfile) co_return false;
    _recovering = true;
    const quint64 epoch = _epoch;
    std::exception_ptr failure;
    try {
        co_return co_await _recover(std::move(reason), epoch);
    } catch (...) {
        failure = std::current_exception();
    }
    // A step failed (typically a settings call the core did not answer). Left as it is, the
    // phase would stay reconnecting for good, since the monitor only acts while connected, and
    // the VPN service would still count the tunnel as up and refuse the user's next connect.
    // So it ends as failed like one whose attempts all failed; the error still goes on to
    // whoever started the recovery.
    co_await _failRecovery(epoch);
    std::rethrow_exception(failure);
}

QCoro::Task<> ConnectivitySupervisor::_failRecovery(quint64 epoch) {
    // The user's own connect or disconnect since the recovery began owns tunnel and status.
    if (_epoch != epoch) co_return;
    co_await _endWithoutTheUser(epoch, QStringLiteral("Recovery failed"), ConnectionStage::none);
}

QCoro::Task<> ConnectivitySupervisor::_endWithoutTheUser(quint64 epoch, QString error, ConnectionStage stage) {
    // Not the user's word: the tunnel goes down as for a restart, so with the kill switch on the
    // block stays and the core holds the network. Its own failure is ignored: the connection has
    // failed either way.
    auto down = _vpn.disconnectToReconnect(_options.disconnectLimit);
    co_await waitAtMost(std::move(down), _options.disconnectLimit);
    if (_epoch != epoch) co_return;
    auto asking = _vpn.coreTunnel();
    const std::optional<CoreTunnel> tunnel = co_await waitAtMost(std::move(asking), _options.disconnectLimit);
    if (_epoch != epoch) co_return;
    _recovering = false;
    std::optional<QString> detail;
    if (tunnel == CoreTunnel::held) {
        // Traffic stays blocked; the user's ways out are the held state's: connect again, turn the
        // switch off, "Restore connectivity", or their own disconnect (quitting).
        _vpn.tunnelHeld();
        detail = QString::fromLatin1(kHeldDetail);
    } else if (tunnel == CoreTunnel::ended) {
        _vpn.tunnelGone();
    }
    _publish(ConnectionPhase::error, {.stage = stage, .detail = std::move(detail), .error = std::move(error)});
}

QCoro::Task<bool> ConnectivitySupervisor::_recover(QString reason, quint64 epoch) {
    const QString id = _lastProfile->id;
    // After every wait: a connect or disconnect of the user's since the recovery began ends it.
    // The flag is not touched then: the new epoch cleared it, and it may already belong to a
    // recovery of the new connection.
    const auto superseded = [this, epoch] { return _epoch != epoch; };
    _publish(ConnectionPhase::reconnecting,
             {.stage = ConnectionStage::startingEngine, .detail = std::move(reason), .recovering = true});

    for (int attempt = 1; attempt <= kRecoveryAttempts; ++attempt) {
        _publishCopy(QStringLiteral("Re-applying protection (%1/%2)").arg(attempt).arg(kRecoveryAttempts),
                     ConnectionStage::applyingFirewall);
        const NetworkProtectionStatus protection = co_await _protection.fetchStatus();
        if (superseded()) co_return false;
        co_await _protection.applyKillSwitch(protection.killSwitchEnabled);
        if (superseded()) co_return false;
        co_await _protection.applyDnsProtection(protection.dnsProtectionEnabled);
        if (superseded()) co_return false;
        if (!protection.tunDnsServers.isEmpty()) {
            co_await _protection.applyDnsServers(protection.tunDnsServers);
            if (superseded()) co_return false;
        }

        _publishCopy(QStringLiteral("Restarting tunnel"), ConnectionStage::creatingTunnel);
        // The app's own restart: the kill switch's block stands through it, and the connect
        // below takes over the core's hold.
        co_await _vpn.disconnectToReconnect();
        if (superseded()) co_return false;
        co_await _options.clock->sleep(kRestartPause);
        if (superseded()) co_return false;
        const bool reconnected = co_await _vpn.connectById(id);
        if (superseded()) {
            // The user disconnected while this attempt was bringing the tunnel back up: take
            // down what the attempt started, so the tunnel stays down.
            const ConnectionPhase phase = _current.phase();
            if (reconnected && (phase == ConnectionPhase::disconnecting || phase == ConnectionPhase::disconnected)) {
                co_await _vpn.disconnect();
            }
            co_return false;
        }

        _publishCopy(QStringLiteral("Checking connectivity"), ConnectionStage::verifyingConnectivity);
        const bool reachable = co_await _checkConnectivity();
        if (superseded()) co_return false;
        if (reachable) {
            _recovering = false;
            _failureCount = 0;
            _publish(ConnectionPhase::connected, {.detail = QStringLiteral("Connected")});
            co_return true;
        }
        co_await _options.clock->sleep(kRecoveryBackoff[attempt - 1]);
        if (superseded()) co_return false;
    }
    // The last attempt may have brought the tunnel back up, so the VPN service counts it as
    // connected and would refuse the user's next connect as already connected: it goes down
    // first, held while the kill switch is on.
    co_await _failRecovery(epoch);
    co_return false;
}

QCoro::Task<bool> ConnectivitySupervisor::disconnect() {
    const quint64 epoch = _newEpoch(true);
    _stopMonitor();
    _setStatus(_current.copyWith(QStringLiteral("Disconnecting"), ConnectionStage::none, ConnectionPhase::disconnecting,
                                 _options.clock->now()));
    // Sent also with no tunnel up while the core may hold the network (a recovery that ended
    // held): the user's disconnect lets the hold go.
    const bool sent = _vpn.disconnectSends();
    // The request itself is given up at the limit too: one the core has not begun by then is
    // dropped there, so it cannot take down a connection the user makes next.
    auto request = _vpn.disconnect(_options.disconnectLimit);
    const std::optional<bool> answered = co_await waitAtMost(std::move(request), _options.disconnectLimit);
    bool result = answered.value_or(false);
    if (answered.has_value() && !*answered && sent && _epoch == epoch) {
        // Refused: the connection may have ended without the app just before (the web page,
        // another client). Then the user has what they asked for. Asked within the same bound.
        auto asking = _vpn.coreTunnel();
        const std::optional<CoreTunnel> tunnel = co_await waitAtMost(std::move(asking), _options.disconnectLimit);
        if (tunnel == CoreTunnel::ended && _epoch == epoch) {
            _vpn.tunnelGone();
            result = true;
        }
    }
    // A connect made while the core was still taking the tunnel down owns the status and the
    // profile now; "Disconnected" over its statuses would be wrong.
    if (_epoch == epoch) {
        _publish(ConnectionPhase::disconnected, {.detail = QStringLiteral("Disconnected")});
        _lastProfile.reset();
    }
    co_return result;
}

quint64 ConnectivitySupervisor::_newEpoch(bool byDisconnect) {
    _epochByDisconnect = byDisconnect;
    // A recovery of the replaced connection stops at its next step; until then it must not
    // keep a recovery of the new connection from starting.
    _recovering = false;
    return ++_epoch;
}

QCoro::Task<bool> ConnectivitySupervisor::_disconnectWithTimeout() {
    auto request = _vpn.disconnect(_options.disconnectLimit);
    const std::optional<bool> result = co_await waitAtMost(std::move(request), _options.disconnectLimit);
    co_return result.value_or(false);
}

QCoro::Task<CoreFollow> ConnectivitySupervisor::followCore() {
    // A tunnel the app itself is taking down (a failed check) is not followed either.
    const auto following = [this] {
        return _current.phase() == ConnectionPhase::connected && _vpn.state() == VpnState::connected;
    };
    // No connection of the app's, none on its way or coming back.
    const auto settled = [this] {
        const ConnectionPhase p = _current.phase();
        const bool shownNone = p == ConnectionPhase::disconnected || p == ConnectionPhase::error ||
                               p == ConnectionPhase::blocked;
        return shownNone && !_recovering && _vpn.state() != VpnState::connected && _vpn.state() != VpnState::connecting;
    };
    const quint64 epoch = _epoch;
    if (following()) {
        const CoreTunnel tunnel = co_await _vpn.coreTunnel();
        // The app's own connect, disconnect or recovery since the question went out owns the
        // connection, whatever the answer says of the one before.
        if (_epoch != epoch || !following() || tunnel == CoreTunnel::up || tunnel == CoreTunnel::unknown)
            co_return CoreFollow::nothing;
        _newEpoch(true);
        _stopMonitor();
        _lastProfile.reset();
        _publishEnd(tunnel);
        co_return CoreFollow::ended;
    }
    if (!settled()) co_return CoreFollow::nothing;
    const std::optional<QString> profileId = co_await _vpn.coreConnectedProfile();
    if (_epoch != epoch || !settled() || !profileId) co_return CoreFollow::nothing;
    // As after a connect of the app's own: work of the connection before stops, the user's next
    // disconnect is sent, and a hold the core kept belonged to the connection that took it over.
    _newEpoch(false);
    _vpn.tunnelAdopted();
    Profile profile;
    profile.id = *profileId;
    _lastProfile = std::move(profile);
    _publish(ConnectionPhase::connected, {.detail = QStringLiteral("Connected")});
    _startMonitor();
    co_return CoreFollow::adopted;
}

QCoro::Task<bool> ConnectivitySupervisor::followFailedDisconnect(std::optional<Profile> profile) {
    // Only right after the disconnect: a connect of the user's since then owns the status.
    if (_current.phase() != ConnectionPhase::disconnected) co_return false;
    const quint64 epoch = _epoch;
    const CoreTunnel tunnel = co_await _vpn.coreTunnel();
    if (_epoch != epoch || _current.phase() != ConnectionPhase::disconnected) co_return false;
    switch (tunnel) {
    case CoreTunnel::up:
        // The connection the user still has: watched as after a connect, the next disconnect sent.
        _vpn.tunnelStillUp();
        _lastProfile = std::move(profile);
        _publish(ConnectionPhase::connected, {.detail = QStringLiteral("Connected")});
        _startMonitor();
        co_return true;
    case CoreTunnel::ended: _vpn.tunnelGone(); break;
    case CoreTunnel::unknown: break;
    case CoreTunnel::failed:
        // A dead tunnel whose network changes the core still holds: taken down as followCore()
        // takes one down, which needs the VPN service to send the disconnect.
        _vpn.tunnelStillUp();
        _publishEnd(tunnel);
        break;
    case CoreTunnel::held:
    case CoreTunnel::lost: _publishEnd(tunnel); break;
    }
    co_return false;
}

QCoro::Task<bool> ConnectivitySupervisor::followRelease() {
    const auto settledHeld = [this] {
        const ConnectionPhase p = _current.phase();
        return _vpn.mayHold() && (p == ConnectionPhase::error || p == ConnectionPhase::disconnected);
    };
    if (!settledHeld()) co_return false;
    const quint64 epoch = _epoch;
    const CoreTunnel tunnel = co_await _vpn.coreTunnel();
    if (_epoch != epoch || !settledHeld() || tunnel != CoreTunnel::ended) co_return false;
    _vpn.tunnelGone();
    _publish(ConnectionPhase::disconnected, {.detail = QStringLiteral("Disconnected")});
    co_return true;
}

void ConnectivitySupervisor::_publishEnd(CoreTunnel tunnel) {
    switch (tunnel) {
    case CoreTunnel::ended:
        _vpn.tunnelGone();
        _publish(ConnectionPhase::disconnected, {.detail = QStringLiteral("Disconnected")});
        break;
    case CoreTunnel::held:
        _vpn.tunnelHeld();
        _publish(ConnectionPhase::error, {.error = QStringLiteral("Connection lost. The kill switch blocks all traffic "
                                                                  "until you connect again or turn it off.")});
        break;
    case CoreTunnel::lost:
        // The core has gone and a stranger holds its address: nothing of the tunnel can be known
        // or asked any more, and nothing is sent there.
        _vpn.tunnelGone();
        _publish(ConnectionPhase::error, {.error = QStringLiteral("Core not reachable")});
        break;
    case CoreTunnel::failed:
        _publish(ConnectionPhase::error, {.error = QStringLiteral("Connection lost")});
        // Without the kill switch the core still points DNS at the dead tunnel: the network goes
        // back to the user as a disconnect gives it. Its outcome changes nothing shown.
        _startInBackground(_takeDownDeadTunnel(), QStringLiteral("Taking down a dead tunnel failed: "));
        break;
    case CoreTunnel::up:
    case CoreTunnel::unknown: break;
    }
}

QCoro::Task<> ConnectivitySupervisor::_takeDownDeadTunnel() {
    // Not the user's word either: should the switch have been turned on meanwhile, its hold stays.
    auto down = _vpn.disconnectToReconnect(_options.disconnectLimit);
    co_await waitAtMost(std::move(down), _options.disconnectLimit);
}

void ConnectivitySupervisor::markError(std::optional<QString> cause) {
    _publish(ConnectionPhase::error, {.detail = std::move(cause), .error = QStringLiteral("Connection failed")});
}

void ConnectivitySupervisor::markBlocked(QString error) { _publish(ConnectionPhase::blocked, {.error = std::move(error)}); }

}  // namespace zelk::app
