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
#include <memory>
#include <optional>
#include <set>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/models/connection_status.h"
#include "app/models/custom_profile_entry.h"
#include "app/models/profile.h"
#include "app/screens/home/server_list.h"
#include "app/screens/home/server_pings.h"
#include "app/screens/screen_settings.h"
#include "common/json/json.h"

namespace zelk::app {

class BackendApiService;
class Clock;
class ConnectivitySupervisor;
class CoreApiService;
class CustomProfileStore;
class NetworkProtectionService;
class PreferenceStore;
class TrayManager;
class VpnService;

// What the main screen works with: the app's services, which outlive it, and a client of the
// maker's web API of its own.
struct HomeServices {
    CoreApiService& core;
    VpnService& vpn;
    NetworkProtectionService& protection;
    ConnectivitySupervisor& supervisor;
    // The app's end of the tray channel; the screen fills its callbacks.
    TrayManager& tray;
    CustomProfileStore& customStore;
    PreferenceStore& preferences;
    Clock& clock;
    // Null: no usage reports, telemetry or notifications.
    std::shared_ptr<BackendApiService> backend;
};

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
    ProfilePtr selectedProfile;
    bool autoSelect = true;
    QString serverGroup = QStringLiteral("preset");
    QString selectedCountry;

    // The server list (home_servers.h): the core's presets, the custom entries and the profiles
    // of those that resolved, the country index, the identifier saved with the choice.
    QList<ProfilePtr> presetProfiles;
    QList<ProfilePtr> customProfiles;
    QList<CustomProfileEntry> customEntries;
    QString savedProfileId;
    std::map<QString, QList<ProfilePtr>> profilesByCountry;
    QStringList countries;
    // Country codes: lookup answers by host, resolved codes by profile identifier.
    std::map<QString, QString> hostCountryCache;
    std::map<QString, QString> profileCountryCodes;
    // Pings by profile identifier (server_pings.h): last figure (-1 after a failure), the kept
    // samples, attempts and failures since the screen started, and those running now.
    PingCounts lastPingMs;
    PingSamples pingSamples;
    PingCounts pingFailures;
    PingCounts pingAttempts;
    PingsInFlight pingsInFlight;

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

class HomeServers;
class HomeTelemetry;

class HomeController : public QObject {
    Q_OBJECT
public:
    HomeController(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
                   QObject* parent = nullptr);
    ~HomeController() override;

    // The start duties: the tray's callbacks, the unread mark and the status listener.
    void start();

    const HomeState& state() const { return _s; }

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

    // Set the choice directly, without the selector's repair or the preferences (the selector's
    // actions are HomeServers').
    void setSelectedProfile(ProfilePtr profile);
    // The same with a new record made from `profile`.
    void setSelectedProfile(const Profile& profile) { setSelectedProfile(std::make_shared<const Profile>(profile)); }
    void setAutoSelect(bool on);
    // The server list, pings and the server choice's actions.
    HomeServers& servers() const { return *_servers; }
    // The automatic choice: the best preset server, or none.
    std::function<ProfilePtr()> pickOptimalProfile;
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
    // The duties against the maker's web API; null without a web API client.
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

    ConnectivitySupervisor& _supervisor;
    VpnService& _vpn;
    NetworkProtectionService& _protection;
    TrayManager& _tray;
    PreferenceStore& _preferences;
    Clock& _clock;
    const QUrl _publicAddress;
    const std::chrono::milliseconds _statisticsInterval;
    const std::chrono::milliseconds _outsideConnectLimit;
    const std::chrono::milliseconds _outsideRequestLimit;
    HomeState _s;
    HomeServers* _servers = nullptr;
    friend class HomeServers;
    QMetaObject::Connection _statusSubscription;
    quint64 _statsGeneration = 0;
    bool _statsRunning = false;
    HomeTelemetry* _telemetry = nullptr;
};

}  // namespace zelk::app
