#pragma once
// The main screen's connection and the work behind it: the connection toggle with its error
// messages, the screen's view of the connectivity supervisor's connection, the statistics loop,
// the public-address lookup, the status details' actions and the tray's calls. It makes the
// screen's other state owners (servers, notices, the web API duties) and hands them to the view.
// The view draws their states and calls these actions; nothing here touches a widget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/models/connection_status.h"
#include "app/models/profile.h"
#include "app/screens/screen_settings.h"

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

// The session as the main screen shows it (its figures, address and profile), with the screen's
// own marks (the status details open, a restore under way). Whether there is a connection is not
// kept here: the connectivity supervisor owns it (HomeController::isConnected and the rest read
// it). Only HomeController writes this; its `changed` tells of every change.
struct ConnectionState {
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
    // The connection was made under the automatic choice (the server card keeps saying so).
    bool connectedAutomatically = false;
    QDateTime sessionStartedAt;  // null: none
    bool detailsExpanded = false;
    // "Restore connectivity" is running.
    bool restoring = false;
};

class HomeNotices;
class HomeServers;
class HomeTelemetry;

class HomeController : public QObject {
    Q_OBJECT
public:
    HomeController(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
                   QObject* parent = nullptr);
    ~HomeController() override;

    // The start duties: the server list, the tray's callbacks, the unread mark, the status
    // listener and the web API duties.
    void start();

    const ConnectionState& state() const { return _s; }
    // The connection as its owner, the connectivity supervisor, has it now.
    const ConnectionStatus& status() const;
    bool isConnected() const;
    // A connect or disconnect is under way: the supervisor's, or the screen's own before the
    // supervisor hears of it (a connect first settles the server choice).
    bool isConnecting() const;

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

    // Set the choice directly, without the selector's repair or the preferences (the selector's
    // actions are HomeServers').
    void setSelectedProfile(ProfilePtr profile);
    // The same with a new record made from `profile`.
    void setSelectedProfile(const Profile& profile) { setSelectedProfile(std::make_shared<const Profile>(profile)); }
    void setAutoSelect(bool on);
    // The server list, pings and the server choice's actions.
    HomeServers& servers() const { return *_servers; }
    // The Logs button's dot, the banner and the toasts.
    HomeNotices& notices() const { return *_notices; }
    // Hands each statistics sample to the usage reports (received, sent).
    std::function<void(int64_t received, int64_t sent)> onStatisticsSample;
    // Whether anyone sees the figures now, asked at each statistics sample (the view answers:
    // shown, its window neither minimised nor covered); none: always. While nobody does, the
    // samples come at the longer unseen period, and each is the answer to the request of the one
    // before, left waiting in the socket, so a sample wakes the app once (its timer) instead of
    // twice; the figures are then a period late, and the usage reports count the same bytes.
    std::function<bool()> figuresOnScreen;
    // The figures have come on screen (the view tells): while connected, a sample is taken now
    // and the loop goes on at the shorter period.
    void figuresShown();
    // The screen came on screen or went off it (the view tells). On screen: the figures are
    // shown (figuresShown); with no connection shown, the core's status is read now and then at
    // the core-watch interval while the screen stays on screen and shows none, so a connection
    // another client made (the web page, the API) shows as the screen's own (see
    // ConnectivitySupervisor::followCore). Off screen nothing is read.
    void screenShown(bool onScreen);
    // Its window was brought to the front: with no connection shown, the core's status is read now.
    void screenActivated();
    // Whether the core watch runs (tests).
    bool coreWatchRunning() const { return _watchRunning; }

    // Whether a statistics loop is running (tests).
    bool statisticsLoopRunning() const { return _statsRunning; }
    // The duties against the maker's web API; null without a web API client.
    HomeTelemetry* telemetry() const { return _telemetry; }

signals:
    void changed();
    // A message for the "Connection Error" dialog.
    void errorRaised(const QString& message);

private:
    void _bindConnectivity();
    void _onStatus(const ConnectionStatus& status);
    void _setupTrayCallbacks();
    // Tells the runner's tray when a published status makes the connection the user's or ends it.
    void _followTray(ConnectionPhase phase);
    void _showError(const QString& message);
    void _startRealStats(bool sampleNow = false);
    QCoro::Task<> _statsLoop(quint64 generation, bool sampleNow);
    bool _figuresSeen() const { return !figuresOnScreen || figuresOnScreen(); }
    // The counters start from zero at `at` (a connect).
    void _restartSampling(std::chrono::steady_clock::time_point at);
    // A connection's session begins for the screen: its profile (none while the server card names
    // it otherwise), the counters from zero, the session's start told to the telemetry.
    void _beginSession(std::optional<Profile> profile, bool automatic);
    // readAhead: the sample was asked for with its answer read ahead (nobody sees the figures).
    void _applySample(int64_t sent, int64_t received, int64_t seconds, bool readAhead);
    QCoro::Task<> _loadVpnIp();
    QCoro::Task<> _connect();
    QCoro::Task<> _disconnect();
    void _resetAfterDisconnect();
    // The screen's own connect ended without a connection.
    void _endBusy();
    // The connection ended without the app (see ConnectivitySupervisor::followCore).
    QCoro::Task<> _followEnd();
    // Reads the core's status and follows a connection another client made; nothing while the
    // screen shows a connection or is busy with one (the statistics loop follows those).
    QCoro::Task<> _lookAtCore();
    bool _coreWatchWanted() const;
    void _startCoreWatch(bool lookNow);
    QCoro::Task<> _coreWatch(quint64 generation, bool lookNow);
    // A connection another client made became the screen's: its session begins as after a
    // connect of the screen's own, with the profile the core names.
    QCoro::Task<> _followConnect();

    ConnectivitySupervisor& _supervisor;
    VpnService& _vpn;
    NetworkProtectionService& _protection;
    TrayManager& _tray;
    Clock& _clock;
    const QUrl _publicAddress;
    const std::chrono::milliseconds _statisticsInterval;
    const std::chrono::milliseconds _statisticsUnseenInterval;
    const std::chrono::milliseconds _coreWatchInterval;
    const std::chrono::milliseconds _outsideConnectLimit;
    const std::chrono::milliseconds _outsideRequestLimit;
    ConnectionState _s;
    // The screen's own connect or disconnect is running.
    bool _busy = false;
    // What the runner's tray was told last (it starts offering "Connect").
    bool _trayConnected = false;
    HomeServers* _servers = nullptr;
    HomeNotices* _notices = nullptr;
    QMetaObject::Connection _statusSubscription;
    quint64 _statsGeneration = 0;
    bool _statsRunning = false;
    // The view says the screen is on screen.
    bool _screenSeen = false;
    quint64 _watchGeneration = 0;
    bool _watchRunning = false;
    // A read of the core's status for the watch, the window or the tray's menu is out.
    bool _looking = false;
    // The last sample: when it was taken, when the core read the counters it holds (earlier for
    // an answer read ahead), and whether its request sent the next one ahead.
    std::chrono::steady_clock::time_point _sampleTakenAt;
    std::chrono::steady_clock::time_point _sampleCountedAt;
    bool _sampleSentAhead = false;
    // Time counted while the core gave none, below a whole second.
    std::chrono::milliseconds _untimed{0};
    HomeTelemetry* _telemetry = nullptr;
};

}  // namespace zelk::app
