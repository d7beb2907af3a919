#pragma once
// The main screen's state and the work behind it: the connection toggle with its error
// messages, the mirror of the connectivity supervisor's status, the one-second statistics loop,
// the public-address lookup, the status details' actions, the tray's calls and the unread mark
// of the Logs button. The view draws this state and calls these actions; nothing here touches a
// widget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/main/app_context.h"
#include "app/models/connection_status.h"
#include "app/models/profile.h"
#include "common/json/json.h"

namespace zelk::app {

struct HomeState {
    bool isConnected = false;
    // A connect or disconnect is under way.
    bool isConnecting = false;
    int64_t bytesSent = 0;
    int64_t bytesReceived = 0;
    std::chrono::seconds sessionDuration{0};
    int64_t uploadRate = 0;
    int64_t downloadRate = 0;
    int64_t lastBytesSent = 0;
    int64_t lastBytesReceived = 0;
    QString publicIp;
    bool loadingPublicIp = false;
    std::optional<Profile> connectedProfile;
    QDateTime sessionStartedAt;  // null: none
    ConnectionStatus status{ConnectionPhase::disconnected};
    bool detailsExpanded = false;
    bool hasUnreadChangelog = false;
    // "Restore connectivity" is running.
    bool restoring = false;

    // The server choice the connect uses (filled in by the server list).
    std::optional<Profile> selectedProfile;
    bool autoSelect = true;
    QString serverGroup = QStringLiteral("preset");
    QString selectedCountry;

    // Usage reports, server telemetry and notifications of the maker's web API.
    // A periodic usage report is on its way.
    bool reportInFlight = false;
    // The last periodic report that did not end in a ban, and the core's totals then.
    QDateTime lastReportAt = QDateTime::fromSecsSinceEpoch(0);
    int64_t reportedBytesSent = 0;
    int64_t reportedBytesReceived = 0;
    // The latest health and metrics records by server key ("server_name").
    std::map<QString, json::Json> serverHealth;
    std::map<QString, json::Json> serverMetrics;
    // The notification shown as the banner.
    std::optional<json::Json> bannerNotification;
    // Ids of dismissed notifications, in the order they were dismissed.
    QStringList dismissedNotifications;
    // Ids already shown as toasts while this screen lives.
    QSet<QString> toastedNotificationIds;
};

class HomeTelemetry;

class HomeController : public QObject {
    Q_OBJECT
public:
    explicit HomeController(AppContext& context, QObject* parent = nullptr);
    ~HomeController() override;

    // The start duties: the tray's callbacks, the unread mark and the status listener.
    void start();

    const HomeState& state() const { return _s; }
    AppContext& context() const { return _ctx; }

    // Connects when not connected, disconnects when connected, does nothing while busy.
    QCoro::Task<> toggleConnection();
    void toggleDetails();
    // The status details' "Restore connectivity"; refused while busy or connected.
    QCoro::Task<> restoreConnectivity();
    bool canRestoreConnectivity() const;
    // Disconnects whatever the state, then asks the runner to end the program.
    QCoro::Task<> handleQuit();
    // The account is blocked: ends a connection, shows the blocked phase and says so.
    QCoro::Task<> handleBanned();
    // Evaluates the red dot of the Logs button again (when the logs screen closes).
    void loadUnreadStatus();

    // The server choice, until the server list manages it.
    void setSelectedProfile(std::optional<Profile> profile);
    void setAutoSelect(bool on);
    // The automatic choice: the best preset server, or none.
    std::function<std::optional<Profile>()> pickOptimalProfile;
    // Replaces an unhealthy preset choice before a connect.
    std::function<QCoro::Task<>()> selectHealthyFallback;
    // The country shown for a chosen profile.
    std::function<QString(const Profile&)> countryLabel;
    // Hands each statistics sample to the usage reports (received, sent).
    std::function<void(int64_t received, int64_t sent)> onStatisticsSample;
    // Closes the server selector's profile menu before a connect.
    std::function<void()> closeProfileMenu;

    // Whether a statistics loop is running (tests).
    bool statisticsLoopRunning() const { return _statsRunning; }
    // The duties against the maker's web API; null when the context makes no web API client.
    HomeTelemetry* telemetry() const { return _telemetry; }

signals:
    void changed();
    // A message for the "Connection Error" dialog.
    void errorRaised(const QString& message);

private:
    friend class HomeTelemetry;

    void _bindConnectivity();
    void _onStatus(const ConnectionStatus& status);
    void _setupTrayCallbacks();
    void _tellTray(bool connected);
    void _showError(const QString& message);
    void _startRealStats();
    QCoro::Task<> _statsLoop(quint64 generation);
    void _applySample(int64_t sent, int64_t received, int64_t seconds);
    QCoro::Task<> _loadVpnIp();
    QCoro::Task<> _connect();
    QCoro::Task<> _disconnect();
    void _resetAfterDisconnect();

    AppContext& _ctx;
    HomeState _s;
    QMetaObject::Connection _statusSubscription;
    quint64 _statsGeneration = 0;
    bool _statsRunning = false;
    HomeTelemetry* _telemetry = nullptr;
};

}  // namespace zelk::app
