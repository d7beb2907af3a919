#pragma once
// The main screen's duties against the maker's web API, beside its connection work: a signed
// usage report at most every 15 seconds while connected and one at each connect and disconnect,
// the servers' health and metrics every 30 seconds, and the notifications every 300 seconds
// (the banner, toasts and the ids the user dismissed, kept in the preference store). An answer
// "banned" ends the connection through HomeController::handleBanned.
//
// It keeps its state in the main screen's HomeState and tells the screen through
// HomeController::changed; the main screen makes one of these when it has a web API client.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "app/models/usage_report.h"
#include "app/screens/home/telemetry_records.h"
#include "app/screens/screen_settings.h"
#include "common/json/json.h"

namespace zelk::app {

class BackendApiService;
class Clock;
class HomeController;
class PreferenceStore;
struct HomeState;

// Preference key of the dismissed notification ids (a list of texts).
inline constexpr const char* kDismissedNotificationsKey = "zelk_dismissed_notifications";

// Ping figures of one server for the reports; absent when not measured.
struct LinkFigures {
    std::optional<double> latencyMs;
    std::optional<double> jitterMs;
    std::optional<double> lossPct;
};

// A notification to show as a short message at the bottom of the screen.
struct NotificationToast {
    QString text;
    QColor color;
    bool dismissible = false;
    json::Json item;
};

// The connected profile, else the selected one, else none.
const Profile* currentProfile(const HomeState& s);
// The telemetry chips of the current profile, or none.
std::optional<telemetry::TelemetryRow> currentTelemetry(const HomeState& s);

class HomeTelemetry : public QObject {
    Q_OBJECT
public:
    HomeTelemetry(HomeController& home, std::shared_ptr<BackendApiService> backend, PreferenceStore& preferences,
                  Clock& clock, const AppIntervals& intervals);

    // The first telemetry refresh and notification load, then their timers.
    void start();

    // One statistics sample with the core's totals: a periodic report when one is due.
    QCoro::Task<> maybeReportUsage(int64_t received, int64_t sent);
    // The report without traffic at a connect (true) and after a disconnect (false).
    QCoro::Task<> reportSessionState(bool connected);
    QCoro::Task<> refreshServerTelemetry();
    QCoro::Task<> loadNotifications();
    // Remembers the item's id for good and hides it (the banner at once).
    void dismissNotification(const json::Json& item);

    // The last ping, jitter and loss of a profile (by id); unset: none are sent.
    std::function<LinkFigures(const QString& profileId)> linkFigures;

    // No report, refresh or load is on its way (tests).
    bool idle() const { return _running == 0; }

signals:
    void toastRequested(const NotificationToast& toast);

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
    void _ensureDismissedNotificationsLoaded();
    bool _isDismissed(const QString& id) const;
    void _showToastNotifications(const std::vector<json::Json>& items);
    void _persistDismissedNotifications();
    HomeState& _state() const;

    HomeController& _home;
    std::shared_ptr<BackendApiService> _backend;
    PreferenceStore& _preferences;
    Clock& _clock;
    QTimer* _telemetryTimer;
    QTimer* _notificationTimer;
    int _running = 0;
};

}  // namespace zelk::app
