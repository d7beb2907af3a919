#pragma once
// The main screen's duties against the maker's web API, beside its connection work: a signed
// usage report at most every 15 seconds while connected and one at each connect and disconnect,
// the servers' health and metrics every 30 seconds, and the notifications every 300 seconds,
// which it hands to the screen's notices (home_notices.h). An answer "banned" ends the connection
// through the screen's ban road. The main screen makes one of these when it has a web API client
// and hands it each statistics sample.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/models/usage_report.h"
#include "app/screens/home/home_notices.h"
#include "app/screens/home/telemetry_records.h"
#include "app/screens/screen_settings.h"
#include "common/json/json.h"

namespace zelk::app {

class BackendApiService;
class Clock;
struct ConnectionState;
struct ServerState;

// Ping figures of one server for the reports; absent when not measured.
struct LinkFigures {
    std::optional<double> latencyMs;
    std::optional<double> jitterMs;
    std::optional<double> lossPct;
};

// Only HomeTelemetry writes it; its `changed` tells of a new health or metrics list.
struct TelemetryState {
    // A periodic usage report is on its way.
    bool reportInFlight = false;
    // The last periodic report that did not end in a ban, and the core's totals then.
    QDateTime lastReportAt = QDateTime::fromSecsSinceEpoch(0);
    int64_t reportedBytesSent = 0;
    int64_t reportedBytesReceived = 0;
    // The latest health and metrics records by server key ("server_name").
    telemetry::RecordsByServer serverHealth;
    telemetry::RecordsByServer serverMetrics;
};

// What the web API duties read of the main screen and ask of it.
struct TelemetrySession {
    // The screen's connection now.
    std::function<const ConnectionState&()> connection;
    // Whether the connection is up now.
    std::function<bool()> connected;
    // The server the reports name: the connected one, else the selected one; null: none.
    std::function<const Profile*()> profile;
    // The web API says the account is blocked: the connection ends and the screen says so.
    std::function<QCoro::Task<>()> banned;
};

// The connected profile, else the selected one, else none.
const Profile* currentProfile(const ConnectionState& connection, const ServerState& servers);
// The telemetry chips of that profile, or none.
std::optional<telemetry::TelemetryRow> currentTelemetry(const Profile* profile, const TelemetryState& t);

class HomeTelemetry : public QObject {
    Q_OBJECT
public:
    HomeTelemetry(TelemetrySession session, HomeNotices& notices, std::shared_ptr<BackendApiService> backend, Clock& clock,
                  const AppIntervals& intervals, QObject* parent);

    // The first telemetry refresh and notification load, then their timers.
    void start();

    const TelemetryState& state() const { return _s; }

    // A connection came up at `startedAt`: the periodic reports count from there.
    void beginSession(const QDateTime& startedAt);
    // One statistics sample with the core's totals: a periodic report when one is due.
    QCoro::Task<> maybeReportUsage(int64_t received, int64_t sent);
    // The report without traffic at a connect (true) and after a disconnect (false).
    QCoro::Task<> reportSessionState(bool connected);
    QCoro::Task<> refreshServerTelemetry();
    QCoro::Task<> loadNotifications();

    // The last ping, jitter and loss of a profile (by id); unset: none are sent.
    std::function<LinkFigures(const QString& profileId)> linkFigures;

    // No report, refresh or load is on its way (tests).
    bool idle() const { return _running == 0; }

signals:
    void changed();

private:
    // Counts one running request duty for as long as it lives.
    class Running {
    public:
        explicit Running(HomeTelemetry* t) : _t(t) { ++t->_running; }
        ~Running() {
            if (_t) --_t->_running;
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        QPointer<HomeTelemetry> _t;
    };

    bool _shouldReportUsage() const;
    UsageReport _report(int64_t rx, int64_t tx, bool connected, double speedMbps) const;

    const TelemetrySession _session;
    HomeNotices& _notices;
    std::shared_ptr<BackendApiService> _backend;
    Clock& _clock;
    TelemetryState _s;
    QTimer* _telemetryTimer;
    QTimer* _notificationTimer;
    int _running = 0;
};

}  // namespace zelk::app
