#include "app/screens/home/home_telemetry.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QPointer>

#include "app/models/local_timestamp.h"
#include "app/screens/home/home_controller.h"
#include "app/services/background.h"
#include "app/services/backend_api_service.h"
#include "app/services/clock.h"
#include "app/services/stores.h"

namespace zelk::app {
namespace {

void logFailure(const char* what, const std::exception& e) {
    qDebug().noquote() << QString::fromLatin1(what) + QString::fromUtf8(e.what());
}

const json::Json* recordOf(const std::map<QString, json::Json>& records, const QString& key) {
    const auto it = records.find(key);
    return it == records.end() ? nullptr : &it->second;
}

}  // namespace

const Profile* currentProfile(const HomeState& s) {
    if (s.connectedProfile) return &*s.connectedProfile;
    if (s.selectedProfile) return &*s.selectedProfile;
    return nullptr;
}

std::optional<telemetry::TelemetryRow> currentTelemetry(const HomeState& s) {
    const Profile* profile = currentProfile(s);
    if (!profile) return std::nullopt;
    const QString key = telemetry::serverKey(*profile);
    return telemetry::telemetryRow(recordOf(s.serverHealth, key), recordOf(s.serverMetrics, key));
}

HomeTelemetry::HomeTelemetry(HomeController& home, std::shared_ptr<BackendApiService> backend,
                             PreferenceStore& preferences, Clock& clock, const AppIntervals& intervals)
    : QObject(&home), _home(home), _backend(std::move(backend)), _preferences(preferences), _clock(clock) {
    _home.onStatisticsSample = [self = QPointer<HomeTelemetry>(this)](int64_t received, int64_t sent) {
        if (self) startInBackground(self->maybeReportUsage(received, sent), QStringLiteral("Usage report failed: "));
    };
    _telemetryTimer = new QTimer(this);
    _telemetryTimer->setObjectName(QStringLiteral("telemetryTimer"));
    _telemetryTimer->setInterval(intervals.serverTelemetry);
    _notificationTimer = new QTimer(this);
    _notificationTimer->setObjectName(QStringLiteral("notificationTimer"));
    _notificationTimer->setInterval(intervals.notifications);
    connect(_telemetryTimer, &QTimer::timeout, this, [this] {
        startInBackground(refreshServerTelemetry(), QStringLiteral("Server telemetry failed: "));
    });
    connect(_notificationTimer, &QTimer::timeout, this, [this] {
        startInBackground(loadNotifications(), QStringLiteral("Notifications failed: "));
    });
}

HomeState& HomeTelemetry::_state() const { return _home._s; }

void HomeTelemetry::start() {
    startInBackground(refreshServerTelemetry(), QStringLiteral("Server telemetry failed: "));
    _telemetryTimer->start();
    startInBackground(loadNotifications(), QStringLiteral("Notifications failed: "));
    _notificationTimer->start();
}

// ---- usage reports ---------------------------------------------------------------------------

bool HomeTelemetry::_shouldReportUsage() const {
    // The maker has no business with the traffic of the user's own servers.
    const Profile* profile = currentProfile(_state());
    return !profile || !profile->isUserSource();
}

UsageReport HomeTelemetry::_report(int64_t rx, int64_t tx, bool connected, double speedMbps) const {
    const HomeState& s = _state();
    UsageReport r;
    r.rxBytes = rx;
    r.txBytes = tx;
    r.connected = connected;
    r.speedMbps = speedMbps;
    if (const Profile* profile = currentProfile(s)) {
        r.serverName = telemetry::serverKey(*profile);
        r.serverAddress = profile->endpoint();
        r.protocol = QStringLiteral("VLESS");
        if (!profile->id.isEmpty() && linkFigures) {
            const LinkFigures figures = linkFigures(profile->id);
            // A failed ping is no latency.
            if (figures.latencyMs && *figures.latencyMs >= 0) r.latencyMs = figures.latencyMs;
            r.jitterMs = figures.jitterMs;
            r.lossPct = figures.lossPct;
        }
    }
    if (s.sessionStartedAt.isValid())
        r.sessionStartedAt = LocalTimestamp::fromDateTime(s.sessionStartedAt).toIso8601();
    return r;
}

QCoro::Task<> HomeTelemetry::maybeReportUsage(int64_t received, int64_t sent) {
    HomeState& s = _state();
    if (s.reportInFlight || !_shouldReportUsage()) co_return;
    const QDateTime now = _clock.now();
    if (!telemetry::reportDue(s.lastReportAt, now)) co_return;
    s.reportInFlight = true;
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        const telemetry::UsageFigures figures =
            telemetry::usageFigures(received, sent, s.reportedBytesReceived, s.reportedBytesSent,
                                    telemetry::wholeSecondsBetween(s.lastReportAt, now));
        UsageReport report = _report(figures.rxBytes, figures.txBytes, s.isConnected, figures.speedMbps);
        const std::shared_ptr<BackendApiService> backend = _backend;
        const UsageReportResult result = co_await backend->reportUsage(std::move(report));
        if (!self) co_return;
        if (result == UsageReportResult::banned) {
            // The baseline stays: nothing of this interval counts as reported.
            co_await _home.handleBanned();
            if (self) _state().reportInFlight = false;
            co_return;
        }
        // "error" counts like "ok": the interval is not sent again.
        s.lastReportAt = now;
        s.reportedBytesSent = sent;
        s.reportedBytesReceived = received;
        s.reportInFlight = false;
    } catch (const std::exception& e) {
        logFailure("Usage report failed: ", e);
        if (self) _state().reportInFlight = false;
    }
}

QCoro::Task<> HomeTelemetry::reportSessionState(bool connected) {
    if (!_shouldReportUsage()) co_return;
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        UsageReport report = _report(0, 0, connected, 0);
        const std::shared_ptr<BackendApiService> backend = _backend;
        const UsageReportResult result = co_await backend->reportUsage(std::move(report));
        if (!self) co_return;
        if (result == UsageReportResult::banned) co_await _home.handleBanned();
    } catch (const std::exception& e) {
        logFailure("Session report failed: ", e);
    }
}

// ---- server telemetry ------------------------------------------------------------------------

QCoro::Task<> HomeTelemetry::refreshServerTelemetry() {
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        const std::shared_ptr<BackendApiService> backend = _backend;
        const json::Json health = co_await backend->getServerHealth();
        if (!self) co_return;
        const json::Json metrics = co_await backend->getServerMetrics();
        if (!self) co_return;
        // A failed request gives an empty list, which empties the map: the row goes and the
        // automatic choice sees no health until a later refresh succeeds.
        _state().serverHealth = telemetry::indexByServerName(health);
        _state().serverMetrics = telemetry::indexByServerName(metrics);
        emit _home.changed();
    } catch (const std::exception& e) {
        logFailure("Server telemetry failed: ", e);
    }
}

// ---- notifications ---------------------------------------------------------------------------

QCoro::Task<> HomeTelemetry::loadNotifications() {
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        _ensureDismissedNotificationsLoaded();
        const std::shared_ptr<BackendApiService> backend = _backend;
        const json::Json list = co_await backend->getNotifications();
        if (!self) co_return;
        const std::vector<json::Json> items =
            telemetry::notificationItems(list, [this](const QString& id) { return _isDismissed(id); });
        // A failed request gives an empty list: the banner goes until the next good load.
        _state().bannerNotification = telemetry::pickBanner(items);
        emit _home.changed();
        _showToastNotifications(items);
    } catch (const std::exception& e) {
        logFailure("Notifications failed: ", e);
    }
}

void HomeTelemetry::_ensureDismissedNotificationsLoaded() {
    QStringList& dismissed = _state().dismissedNotifications;
    if (!dismissed.isEmpty()) return;
    const QString key = QString::fromLatin1(kDismissedNotificationsKey);
    const QStringList stored = _preferences.getStringList(key).value_or(QStringList());
    for (const QString& id : stored)
        if (!dismissed.contains(id)) dismissed.append(id);
}

bool HomeTelemetry::_isDismissed(const QString& id) const {
    return !id.isEmpty() && _state().dismissedNotifications.contains(id);
}

void HomeTelemetry::_showToastNotifications(const std::vector<json::Json>& items) {
    for (const json::Json& item : items) {
        if (!telemetry::isToast(item)) continue;
        const QString id = telemetry::textOf(item, "id");
        if (id.isEmpty() || _state().toastedNotificationIds.contains(id)) continue;
        _state().toastedNotificationIds.insert(id);
        emit toastRequested(NotificationToast{telemetry::toastText(item), telemetry::notificationColor(item),
                                              telemetry::isDismissible(item), item});
    }
}

void HomeTelemetry::dismissNotification(const json::Json& item) {
    const QString id = telemetry::textOf(item, "id");
    if (id.isEmpty()) return;
    HomeState& s = _state();
    if (!s.dismissedNotifications.contains(id)) s.dismissedNotifications.append(id);
    _persistDismissedNotifications();
    if (s.bannerNotification && telemetry::textOf(*s.bannerNotification, "id") == id) s.bannerNotification.reset();
    emit _home.changed();
}

void HomeTelemetry::_persistDismissedNotifications() {
    // Not reported when it fails: the id stays dismissed for this run.
    try {
        _preferences.setStringList(QString::fromLatin1(kDismissedNotificationsKey), _state().dismissedNotifications);
    } catch (const std::exception& e) {
        logFailure("Saving dismissed notifications failed: ", e);
    }
}

}  // namespace zelk::app
