/*
 * Reports the main screen's traffic to the maker's web API and feeds the API's answers back. It
 * sends usage reports while connected and session state reports, refreshes server health and
 * metrics, and hands notifications to HomeNotices. Two timers drive the telemetry and notification
 * refreshes, each of which start also runs once right away. The usage report is paced by
 * reportDue, and reportInFlight lets only one run at a time. Reports are skipped while the current
 * profile is one of the user's own servers.
 */
#include "app/screens/home/home_telemetry.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QPointer>

#include "app/models/local_timestamp.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_servers.h"
#include "app/services/background.h"
#include "app/services/backend_api_service.h"
#include "app/services/clock.h"

namespace zelk::app {
namespace {

void logFailure(const char* what, const std::exception& e) {
    qDebug().noquote() << QString::fromLatin1(what) + QString::fromUtf8(e.what());
}

// Gives null when the server has no record; telemetryRow receives it as it is.
const json::Json* recordOf(const std::map<QString, json::Json>& records, const QString& key) {
    const auto it = records.find(key);
    return it == records.end() ? nullptr : &it->second;
}

}  // namespace

// The connected profile wins over the selected one, so the row follows the live connection; null
// when there is neither.
const Profile* currentProfile(const ConnectionState& connection, const ServerState& servers) {
    if (connection.connectedProfile) return &*connection.connectedProfile;
    if (servers.selectedProfile) return &*servers.selectedProfile;
    return nullptr;
}

// No profile gives no row; otherwise both maps are looked up under the same server key.
std::optional<telemetry::TelemetryRow> currentTelemetry(const Profile* profile, const TelemetryState& t) {
    if (!profile) return std::nullopt;
    const QString key = telemetry::serverKey(*profile);
    return telemetry::telemetryRow(recordOf(t.serverHealth, key), recordOf(t.serverMetrics, key));
}

HomeTelemetry::HomeTelemetry(TelemetrySession session, HomeNotices& notices, std::shared_ptr<BackendApiService> backend,
                             Clock& clock, const AppIntervals& intervals, QObject* parent)
    : QObject(parent), _session(std::move(session)), _notices(notices), _backend(std::move(backend)), _clock(clock) {
    // The timers are made here but started only by start, so nothing refreshes before the screen
    // starts.
    _telemetryTimer = new QTimer(this);
    _telemetryTimer->setObjectName(QStringLiteral("telemetryTimer"));
    _telemetryTimer->setInterval(intervals.serverTelemetry);
    _notificationTimer = new QTimer(this);
    _notificationTimer->setObjectName(QStringLiteral("notificationTimer"));
    _notificationTimer->setInterval(intervals.notifications);
    connect(_telemetryTimer, &QTimer::timeout, this,
            [this] { startInBackground(refreshServerTelemetry(), QStringLiteral("Server telemetry failed: ")); });
    connect(_notificationTimer, &QTimer::timeout, this,
            [this] { startInBackground(loadNotifications(), QStringLiteral("Notifications failed: ")); });
}

// Each refresh runs once at once instead of waiting a full interval.
void HomeTelemetry::start() {
    startInBackground(refreshServerTelemetry(), QStringLiteral("Server telemetry failed: "));
    _telemetryTimer->start();
    startInBackground(loadNotifications(), QStringLiteral("Notifications failed: "));
    _notificationTimer->start();
}

// ---- usage reports ---------------------------------------------------------------------------

void HomeTelemetry::beginSession(const QDateTime& startedAt) {
    // A new baseline: the interval starts at the session's start and the reported byte totals go
    // back to zero.
    _s.lastReportAt = startedAt;
    _s.reportedBytesSent = _s.reportedBytesReceived = 0;
}

bool HomeTelemetry::_shouldReportUsage() const {
    // The maker has no business with the traffic of the user's own servers.
    const Profile* profile = _session.profile();
    // With no profile the report still goes out.
    return !profile || !profile->isUserSource();
}

UsageReport HomeTelemetry::_report(int64_t rx, int64_t tx, bool connected, double speedMbps) const {
    UsageReport r;
    r.rxBytes = rx;
    r.txBytes = tx;
    r.connected = connected;
    r.speedMbps = speedMbps;
    if (const Profile* profile = _session.profile()) {
        r.serverName = telemetry::serverKey(*profile);
        r.serverAddress = profile->endpoint();
        r.protocol = QStringLiteral("VLESS");
        // Link figures are read only when the profile has an id and the callback is set. Jitter
        // and loss are passed even when the latency is not.
        if (!profile->id.isEmpty() && linkFigures) {
            const LinkFigures figures = linkFigures(profile->id);
            // A failed ping is no latency.
            if (figures.latencyMs && *figures.latencyMs >= 0) r.latencyMs = figures.latencyMs;
            r.jitterMs = figures.jitterMs;
            r.lossPct = figures.lossPct;
        }
    }
    const QDateTime& startedAt = _session.connection().sessionStartedAt;
    // An invalid start time leaves the field unset.
    if (startedAt.isValid()) r.sessionStartedAt = LocalTimestamp::fromDateTime(startedAt).toIso8601();
    return r;
}

QCoro::Task<> HomeTelemetry::maybeReportUsage(int64_t received, int64_t sent) {
    // A report is skipped while another one runs, for the user's own servers, and until reportDue
    // says the interval has passed.
    if (_s.reportInFlight || !_shouldReportUsage()) co_return;
    const QDateTime now = _clock.now();
    if (!telemetry::reportDue(_s.lastReportAt, now)) co_return;
    _s.reportInFlight = true;
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        // The figures come from the current totals, the totals last reported, and the whole
        // seconds since the last report.
        const telemetry::UsageFigures figures = telemetry::usageFigures(
            received, sent, _s.reportedBytesReceived, _s.reportedBytesSent,
            telemetry::wholeSecondsBetween(_s.lastReportAt, now));
        UsageReport report = _report(figures.rxBytes, figures.txBytes, _session.connected(), figures.speedMbps);
        // The local shared pointer keeps the service alive across the await.
        const std::shared_ptr<BackendApiService> backend = _backend;
        const UsageReportResult result = co_await backend->reportUsage(std::move(report));
        if (!self) co_return;
        // A ban hands over to the session's ban handling and releases the flag only after that
        // ends, if the object still lives.
        if (result == UsageReportResult::banned) {
            // The baseline stays: nothing of this interval counts as reported.
            QCoro::Task<> ending = _session.banned();
            co_await ending;
            if (self) _s.reportInFlight = false;
            co_return;
        }
        // "error" counts like "ok": the interval is not sent again.
        _s.lastReportAt = now;
        // The totals just sent become the baseline, so the next report sends only what came after
        // them.
        _s.reportedBytesSent = sent;
        _s.reportedBytesReceived = received;
        _s.reportInFlight = false;
    } catch (const std::exception& e) {
        logFailure("Usage report failed: ", e);
        // An exception releases the flag and keeps the baseline, so the next due report covers
        // this interval again.
        if (self) _s.reportInFlight = false;
    }
}

// A zero-traffic report carrying only the connected flag. It is not guarded by reportInFlight and
// changes no baseline.
QCoro::Task<> HomeTelemetry::reportSessionState(bool connected) {
    if (!_shouldReportUsage()) co_return;
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        UsageReport report = _report(0, 0, connected, 0);
        const std::shared_ptr<BackendApiService> backend = _backend;
        const UsageReportResult result = co_await backend->reportUsage(std::move(report));
        if (!self) co_return;
        if (result == UsageReportResult::banned) {
            QCoro::Task<> ending = _session.banned();
            co_await ending;
        }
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
        // Health, then metrics, one after the other; an exception in either leaves both maps as
        // they were.
        const json::Json health = co_await backend->getServerHealth();
        if (!self) co_return;
        const json::Json metrics = co_await backend->getServerMetrics();
        if (!self) co_return;
        // A failed request gives an empty list, which empties the map: the row goes and the
        // automatic choice sees no health until a later refresh succeeds.
        _s.serverHealth = telemetry::indexByServerName(health);
        _s.serverMetrics = telemetry::indexByServerName(metrics);
        emit changed();
    } catch (const std::exception& e) {
        logFailure("Server telemetry failed: ", e);
    }
}

// ---- notifications ---------------------------------------------------------------------------

QCoro::Task<> HomeTelemetry::loadNotifications() {
    const QPointer<HomeTelemetry> self(this);
    const Running running(this);
    try {
        // The dismissed ids are loaded before the filter below consults them.
        _notices.loadDismissed();
        const std::shared_ptr<BackendApiService> backend = _backend;
        const json::Json list = co_await backend->getNotifications();
        if (!self) co_return;
        // The callback lets notificationItems leave out the items the user dismissed.
        const std::vector<json::Json> items = telemetry::notificationItems(
            list, [this](const QString& id) { return _notices.isDismissed(id); });
        // A failed request gives an empty list: the banner goes until the next good load.
        _notices.show(items);
    } catch (const std::exception& e) {
        logFailure("Notifications failed: ", e);
    }
}

}  // namespace zelk::app
