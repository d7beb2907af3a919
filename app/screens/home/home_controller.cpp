#include "app/screens/home/home_controller.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QDebug>

#include "app/screens/home/connection_errors.h"
#include "app/screens/home/home_notices.h"
#include "app/screens/home/home_servers.h"
#include "app/screens/home/home_telemetry.h"
#include "app/screens/home/public_address.h"
#include "app/services/background.h"
#include "app/services/backend_api_service.h"
#include "app/services/clock.h"
#include "app/services/connectivity_supervisor.h"
#include "app/services/core_read_link.h"
#include "app/services/network_protection_service.h"
#include "app/services/tray_manager.h"
#include "app/services/vpn_service.h"

namespace zelk::app {
namespace {

// The web API's ban, taken while the screen lives.
QCoro::Task<> endBlocked(QPointer<HomeController> controller) {
    if (controller) co_await controller->handleBanned();
}

bool isBusyPhase(ConnectionPhase p) {
    return p == ConnectionPhase::connecting || p == ConnectionPhase::reconnecting || p == ConnectionPhase::disconnecting;
}

}  // namespace

HomeController::HomeController(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
                               QObject* parent)
    : QObject(parent),
      _supervisor(services.supervisor),
      _vpn(services.vpn),
      _protection(services.protection),
      _tray(services.tray),
      _clock(services.clock),
      _publicAddress(endpoints.publicAddress),
      _statisticsInterval(intervals.statistics),
      _statisticsUnseenInterval(intervals.statisticsUnseen),
      _coreWatchInterval(intervals.coreWatch),
      _outsideConnectLimit(intervals.outsideConnectLimit),
      _outsideRequestLimit(intervals.outsideRequestLimit) {
    _servers = new HomeServers(services, endpoints, intervals, this);
    connect(_servers, &HomeServers::errorRaised, this, &HomeController::errorRaised);
    _notices = new HomeNotices(services.preferences, this);
    if (services.backend) {
        TelemetrySession session;
        session.connection = [this]() -> const ConnectionState& { return _s; };
        session.connected = [this] { return isConnected(); };
        session.profile = [this] { return currentProfile(_s, _servers->state()); };
        session.banned = [self = QPointer<HomeController>(this)] { return endBlocked(self); };
        _telemetry = new HomeTelemetry(std::move(session), *_notices, services.backend, services.clock, intervals, this);
        // The automatic choice weighs the maker's health records; each sample may be reported.
        const QPointer<HomeTelemetry> telemetry(_telemetry);
        _servers->serverHealth = [telemetry]() -> const ServerHealthMap* {
            return telemetry ? &telemetry->state().serverHealth : nullptr;
        };
        onStatisticsSample = [telemetry](int64_t received, int64_t sent) {
            if (telemetry)
                startInBackground(telemetry->maybeReportUsage(received, sent), QStringLiteral("Usage report failed: "));
        };
    }
    if (_telemetry) {
        // The reports carry the ping figures of the server they name.
        const QPointer<HomeServers> servers(_servers);
        _telemetry->linkFigures = [servers](const QString& id) {
            LinkFigures figures;
            if (!servers) return figures;
            const PingCounts& last = servers->state().lastPingMs;
            if (const auto it = last.find(id); it != last.end()) figures.latencyMs = it->second;
            figures.jitterMs = servers->jitterMsForProfile(id);
            figures.lossPct = servers->lossPctForProfile(id);
            return figures;
        };
    }
}

HomeController::~HomeController() {
    QObject::disconnect(_statusSubscription);
    // The tray's calls must not reach a screen that is gone.
    _tray.onShow = nullptr;
    _tray.onConnect = nullptr;
    _tray.onDisconnect = nullptr;
    _tray.onQuit = nullptr;
    _tray.onMenu = nullptr;
}

void HomeController::start() {
    _servers->start();
    _setupTrayCallbacks();
    _notices->loadUnreadStatus();
    _bindConnectivity();
    if (_telemetry) _telemetry->start();
}

void HomeController::_bindConnectivity() {
    if (_statusSubscription) return;
    _statusSubscription = connect(&_supervisor, &ConnectivitySupervisor::statusPublished, this, &HomeController::_onStatus);
}

const ConnectionStatus& HomeController::status() const { return _supervisor.currentStatus(); }

bool HomeController::isConnected() const { return status().phase() == ConnectionPhase::connected; }

bool HomeController::isConnecting() const { return _busy || isBusyPhase(status().phase()); }

void HomeController::_onStatus(const ConnectionStatus& status) {
    // The status heard may be older than the supervisor's own by now: the screen shows the
    // supervisor's current one. The tray follows the statuses as they were published, so it
    // hears of a connection even when it had ended by the time its status was heard.
    _followTray(status.phase());
    // A connection that comes back (after a recovery) counts again; a loop already running for
    // it goes on.
    if (isConnected() && !_statsRunning) _startRealStats();
    // A connection that has ended leaves the screen watching the core again while it is seen.
    if (_coreWatchWanted() && !_watchRunning) _startCoreWatch(false);
    emit changed();
}

void HomeController::_setupTrayCallbacks() {
    const QPointer<HomeController> self(this);
    TrayManager& tray = _tray;
    tray.onShow = [] {};
    tray.onConnect = [self] {
        if (self && !self->isConnected() && !self->isConnecting())
            startInBackground(self->toggleConnection(), QStringLiteral("Tray connect failed: "));
    };
    tray.onDisconnect = [self] {
        if (self && self->isConnected() && !self->isConnecting())
            startInBackground(self->toggleConnection(), QStringLiteral("Tray disconnect failed: "));
    };
    tray.onQuit = [self] {
        if (self) startInBackground(self->handleQuit(), QStringLiteral("Quit failed: "));
    };
    // The menu offers "Connect" or "Disconnect" as the screen last told it: a connection another
    // client made while nobody saw the screen is read now, so the menu follows it.
    tray.onMenu = [self] {
        if (self) startInBackground(self->_lookAtCore(), QStringLiteral("Reading the core's status failed: "));
    };
}

void HomeController::_followTray(ConnectionPhase phase) {
    // The tray offers "Disconnect" while the connection is the user's, also while it recovers,
    // and "Connect" once it has ended, whoever or whatever ended it.
    const bool connected = phase == ConnectionPhase::connected || phase == ConnectionPhase::reconnecting;
    if (connected == _trayConnected) return;
    _trayConnected = connected;
    // Nobody waits for the runner's answer; the tray reports its own failures.
    startInBackground(_tray.updateConnectionState(connected), QStringLiteral("Failed to update tray state: "));
}

void HomeController::_showError(const QString& message) { emit errorRaised(message); }

void HomeController::toggleDetails() {
    _s.detailsExpanded = !_s.detailsExpanded;
    emit changed();
}

void HomeController::setSelectedProfile(ProfilePtr profile) { _servers->setChoiceDirectly(std::move(profile)); }

void HomeController::setAutoSelect(bool on) { _servers->setAutoSelectDirectly(on); }

QCoro::Task<> HomeController::toggleConnection() {
    if (isConnecting()) co_return;
    if (isConnected()) {
        co_await _disconnect();
    } else {
        co_await _connect();
    }
}

QCoro::Task<> HomeController::_connect() {
    const QPointer<HomeController> self(this);
    // Busy from the first step, before anything waits, so a second press or the tray's "Connect"
    // cannot start a second connect while the server choice is settled.
    _busy = true;
    emit changed();
    try {
        if (_servers->state().autoSelect) {
            ProfilePtr best = _servers->pickOptimalProfile();
            if (!best) {
                _endBusy();
                _showError(QStringLiteral("No available servers to connect."));
                co_return;
            }
            _servers->adoptAutomaticChoice(std::move(best));
        }
        QCoro::Task<> fallback = _servers->selectHealthyFallbackIfNeeded();
        co_await fallback;
        if (!self) co_return;
        const ProfilePtr chosen = _servers->state().selectedProfile;
        if (!chosen) {
            _endBusy();
            _showError(QStringLiteral("Select a server first."));
            co_return;
        }
        const Profile profile = *chosen;
        const bool automatic = _servers->state().autoSelect;
        const bool up = co_await _supervisor.connectProfile(profile);
        if (!self) co_return;
        _busy = false;
        if (up) {
            _beginSession(profile, automatic);
            _startRealStats();
            startInBackground(_loadVpnIp(), QStringLiteral("Public address lookup failed: "));
            if (_telemetry) co_await _telemetry->reportSessionState(true);
            co_return;
        }
        emit changed();
        // What made the core refuse, said so the user can act on it, goes in the details.
        const std::optional<QString>& refusal = _vpn.lastConnectRefusal();
        _supervisor.markError(refusal ? std::optional<QString>(connectFailureCause(*refusal)) : std::nullopt);
        const std::optional<QString>& error = _vpn.lastError();
        _showError(error ? parseErrorMessage(*error)
                         : QStringLiteral("Failed to establish VPN connection. Please check your configuration."));
    } catch (const std::exception& e) {
        qDebug().noquote() << "Connect failed: " + QString::fromUtf8(e.what());
        if (!self) co_return;
        _endBusy();
    }
}

QCoro::Task<> HomeController::_disconnect() {
    const QPointer<HomeController> self(this);
    _busy = true;
    emit changed();
    bool down = false;
    try {
        down = co_await _supervisor.disconnect();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Disconnect failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    _busy = false;
    const std::optional<Profile> connected = _s.connectedProfile;
    const bool automatic = _s.connectedAutomatically;
    const QDateTime startedAt = _s.sessionStartedAt;
    _resetAfterDisconnect();
    if (!down && _vpn.lastError()) _showError(*_vpn.lastError());
    if (!down) {
        // The core may still have the tunnel up: the screen shows it as the core has it, and a
        // connection still up goes on as the same session.
        const bool up = co_await _supervisor.followFailedDisconnect(connected);
        if (!self) co_return;
        if (up) {
            _s.connectedProfile = connected;
            _s.connectedAutomatically = automatic;
            _s.sessionStartedAt = startedAt;
            _restartSampling(_clock.monotonicNow());
            emit changed();
            startInBackground(_loadVpnIp(), QStringLiteral("Public address lookup failed: "));
            co_return;
        }
    }
    if (_telemetry) co_await _telemetry->reportSessionState(false);
}

void HomeController::_beginSession(std::optional<Profile> profile, bool automatic) {
    _s.connectedProfile = std::move(profile);
    _s.connectedAutomatically = automatic;
    _s.lastBytesSent = 0;
    _s.lastBytesReceived = 0;
    _s.uploadRate = 0;
    _s.downloadRate = 0;
    _s.sessionStartedAt = _clock.now();
    _restartSampling(_clock.monotonicNow());
    if (_telemetry) _telemetry->beginSession(_s.sessionStartedAt);
    emit changed();
}

void HomeController::_endBusy() {
    _busy = false;
    emit changed();
    // A connect that stopped before the supervisor heard of it publishes nothing that would start
    // the watch again.
    if (_coreWatchWanted() && !_watchRunning) _startCoreWatch(false);
}

void HomeController::_resetAfterDisconnect() {
    _s.sessionDuration = std::chrono::seconds(0);
    _s.bytesSent = _s.bytesReceived = _s.uploadRate = _s.downloadRate = 0;
    _s.lastBytesSent = _s.lastBytesReceived = 0;
    _s.publicIp.clear();
    _s.sessionStartedAt = QDateTime();
    _s.connectedProfile.reset();
    _s.connectedAutomatically = false;
    emit changed();
}

void HomeController::_startRealStats(bool sampleNow) {
    // One loop per connection: a newer one ends the older at its next step.
    const quint64 generation = ++_statsGeneration;
    _statsRunning = true;
    startInBackground(_statsLoop(generation, sampleNow), QStringLiteral("Statistics loop failed: "));
}

void HomeController::figuresShown() {
    // The running loop may be in the middle of a long unseen wait: a new one takes over with a
    // sample now, and the old one ends when its wait does.
    if (!_statsRunning || !isConnected()) return;
    _startRealStats(true);
}

void HomeController::screenShown(bool onScreen) {
    _screenSeen = onScreen;
    // Off screen a watch under way ends at its next turn.
    if (!onScreen) return;
    figuresShown();
    if (_coreWatchWanted()) _startCoreWatch(true);
}

void HomeController::screenActivated() {
    if (!_coreWatchWanted()) return;
    if (_watchRunning) {
        startInBackground(_lookAtCore(), QStringLiteral("Reading the core's status failed: "));
    } else {
        _startCoreWatch(true);
    }
}

bool HomeController::_coreWatchWanted() const { return _screenSeen && !isConnected() && !isConnecting(); }

void HomeController::_startCoreWatch(bool lookNow) {
    // Without a period the core is read only when looked at.
    if (!lookNow && _coreWatchInterval <= std::chrono::milliseconds::zero()) return;
    // One watch at a time: a newer one ends the older at its next step.
    const quint64 generation = ++_watchGeneration;
    _watchRunning = true;
    startInBackground(_coreWatch(generation, lookNow), QStringLiteral("Core watch failed: "));
}

QCoro::Task<> HomeController::_coreWatch(quint64 generation, bool lookNow) {
    const QPointer<HomeController> self(this);
    Clock& clock = _clock;
    const auto period = _coreWatchInterval;
    auto current = [&] { return self && self->_watchGeneration == generation && self->_coreWatchWanted(); };
    bool wait = !lookNow;
    try {
        while (current()) {
            if (wait) {
                if (period <= std::chrono::milliseconds::zero()) break;
                co_await clock.sleep(period);
                if (!current()) break;
            }
            wait = true;
            co_await self->_lookAtCore();
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << "Core watch failed: " + QString::fromUtf8(e.what());
    }
    if (self && self->_watchGeneration == generation) self->_watchRunning = false;
}

QCoro::Task<> HomeController::_lookAtCore() {
    if (_looking || isConnected() || isConnecting()) co_return;
    const QPointer<HomeController> self(this);
    ConnectivitySupervisor& supervisor = _supervisor;
    _looking = true;
    const CoreFollow followed = co_await supervisor.followCore();
    if (!self) co_return;
    _looking = false;
    if (followed == CoreFollow::adopted) co_await _followConnect();
}

QCoro::Task<> HomeController::_followConnect() {
    const std::optional<Profile> adopted = _supervisor.connectionProfile();
    if (!adopted || !isConnected()) co_return;
    const QPointer<HomeController> self(this);
    // The session begins now for the screen; the core counts the connection's time since its own
    // connect, and the statistics show that.
    _beginSession(std::nullopt, false);
    if (!_statsRunning) _startRealStats();
    HomeServers* servers = _servers;
    const std::optional<Profile> named = co_await servers->profileForId(adopted->id);
    if (!self) co_return;
    // Named only while it is still that connection.
    const std::optional<Profile>& current = _supervisor.connectionProfile();
    if (!isConnected() || !current || current->id != adopted->id) co_return;
    _s.connectedProfile = named.value_or(*adopted);
    emit changed();
    startInBackground(_loadVpnIp(), QStringLiteral("Public address lookup failed: "));
    if (_telemetry) co_await _telemetry->reportSessionState(true);
}

void HomeController::_restartSampling(std::chrono::steady_clock::time_point at) {
    _sampleTakenAt = _sampleCountedAt = at;
    _sampleSentAhead = false;
    _untimed = std::chrono::milliseconds(0);
}

QCoro::Task<> HomeController::_statsLoop(quint64 generation, bool sampleNow) {
    const QPointer<HomeController> self(this);
    Clock& clock = _clock;
    const auto seenPeriod = _statisticsInterval;
    const auto unseenPeriod = _statisticsUnseenInterval;
    auto current = [&] { return self && self->isConnected() && self->_statsGeneration == generation; };
    bool wait = !sampleNow;
    try {
        while (current()) {
            if (wait) {
                const auto period = self->_figuresSeen() ? seenPeriod : unseenPeriod;
                co_await clock.sleep(period);
                if (!current()) break;
            }
            wait = true;
            const bool seen = self->_figuresSeen();
            const ReadAhead ahead = seen ? ReadAhead::no : ReadAhead::yes;
            const auto period = seen ? seenPeriod : unseenPeriod;
            const ConnectionStats stats = co_await _vpn.getStats(ahead, period);
            if (!current()) break;
            // The core counts nothing without a connection: only then is it asked whether the
            // connection ended without the app (the web page, another client, a dead tunnel),
            // so a connection that carries traffic costs no second request.
            if (stats.bytesSent == 0 && stats.bytesReceived == 0 && stats.connectionTime <= 0) {
                const CoreFollow followed = co_await _supervisor.followCore();
                // The end's status may have reached the screen already.
                if (!self || self->_statsGeneration != generation) break;
                if (followed == CoreFollow::ended) {
                    co_await self->_followEnd();
                    break;
                }
                if (!current()) break;
            }
            _applySample(stats.bytesSent, stats.bytesReceived, stats.connectionTime, ahead == ReadAhead::yes);
            if (onStatisticsSample) onStatisticsSample(stats.bytesReceived, stats.bytesSent);
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << "Statistics loop failed: " + QString::fromUtf8(e.what());
    }
    if (self && self->_statsGeneration == generation) self->_statsRunning = false;
}

QCoro::Task<> HomeController::_followEnd() {
    // As after the user's own disconnect, without the error dialog: nobody here asked for it.
    _resetAfterDisconnect();
    if (_telemetry) co_await _telemetry->reportSessionState(false);
}

void HomeController::_applySample(int64_t sent, int64_t received, int64_t seconds, bool readAhead) {
    using std::chrono::milliseconds;
    const auto now = _clock.monotonicNow();
    // An answer read ahead holds the counters as the core read them when its request went out:
    // right after the sample before, when that one also read ahead.
    const auto countedAt = readAhead && _sampleSentAhead ? _sampleTakenAt : now;
    const milliseconds elapsed = std::max(milliseconds(0),
                                          std::chrono::duration_cast<milliseconds>(countedAt - _sampleCountedAt));
    _sampleTakenAt = now;
    _sampleCountedAt = countedAt;
    _sampleSentAhead = readAhead;

    // A negative time is a fault of the counter; it counts as none. Without one from the core,
    // the session's time goes on by the time between the samples.
    if (seconds > 0) {
        _s.sessionDuration = std::chrono::seconds(seconds);
        _untimed = milliseconds(0);
    } else {
        _untimed += elapsed;
        const auto whole = std::chrono::duration_cast<std::chrono::seconds>(_untimed);
        _s.sessionDuration += whole;
        _untimed -= whole;
    }
    // The rates are per second over the time between the two readings of the counters; two
    // readings of the same moment leave them as they were.
    if (elapsed.count() > 0) {
        auto rate = [&](int64_t total, int64_t before) {
            return total - before >= 1 ? (total - before) * 1000 / elapsed.count() : 0;
        };
        _s.uploadRate = rate(sent, _s.lastBytesSent);
        _s.downloadRate = rate(received, _s.lastBytesReceived);
    }
    _s.bytesSent = sent;
    _s.bytesReceived = received;
    _s.lastBytesSent = sent;
    _s.lastBytesReceived = received;
    emit changed();
}

QCoro::Task<> HomeController::_loadVpnIp() {
    if (_s.loadingPublicIp || !isConnected()) co_return;
    const QPointer<HomeController> self(this);
    _s.loadingPublicIp = true;
    std::optional<QString> ip;
    try {
        const QUrl service = _publicAddress;
        OutsideLimits limits;
        limits.connect = _outsideConnectLimit;
        limits.total = _outsideRequestLimit;
        ip = co_await fetchPublicAddress(service, limits);
    } catch (const std::exception& e) {
        qDebug().noquote() << "Public address lookup failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (ip && isConnected()) _s.publicIp = *ip;
    _s.loadingPublicIp = false;
    emit changed();
}

bool HomeController::canRestoreConnectivity() const { return !_s.restoring && !isConnecting() && !isConnected(); }

QCoro::Task<> HomeController::restoreConnectivity() {
    // The clean-up strips the protection a running connection depends on.
    if (!canRestoreConnectivity()) co_return;
    const QPointer<HomeController> self(this);
    _s.restoring = true;
    emit changed();
    // The services outlive the screen.
    NetworkProtectionService& protection = _protection;
    ConnectivitySupervisor& supervisor = _supervisor;
    try {
        co_await protection.restoreConnectivity();
        // The core let go of a hold the screen still shows: it shows disconnected now.
        co_await supervisor.followRelease();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Restore connectivity failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    _s.restoring = false;
    emit changed();
}

QCoro::Task<> HomeController::handleQuit() {
    const QPointer<HomeController> self(this);
    try {
        co_await _supervisor.disconnect();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Disconnect before quitting failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    co_await _tray.quitApp();
}

QCoro::Task<> HomeController::handleBanned() {
    const QPointer<HomeController> self(this);
    if (isConnected()) {
        try {
            co_await _supervisor.disconnect();
        } catch (const std::exception& e) {
            qDebug().noquote() << "Disconnect of a blocked account failed: " + QString::fromUtf8(e.what());
        }
    }
    if (!self) co_return;
    _supervisor.markBlocked(QStringLiteral("Access blocked"));
    emit changed();
    _showError(QStringLiteral("Access blocked. Contact support."));
}

}  // namespace zelk::app
