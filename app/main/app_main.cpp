#include "app/main/app_main.h"

#include <utility>

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QPointer>
#include <QVBoxLayout>

#include "app/components/theme.h"
#include "app/main/network_watchdog.h"
#include "app/main/zelk_vpn_app.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/start/error_screen.h"
#include "app/services/autostart_manager.h"
#include "app/services/backend_api_service.h"
#include "app/services/background.h"
#include "app/services/clock.h"
#include "app/services/connectivity_supervisor.h"
#include "app/services/core_api_service.h"
#include "app/services/custom_profile_store.h"
#include "app/services/diagnostics_service.h"
#include "app/services/endpoints.h"
#include "app/services/ini_preference_store.h"
#include "app/services/network_protection_service.h"
#include "app/services/protected_secure_store.h"
#include "app/services/run_endpoints.h"
#include "app/services/tray_manager.h"
#include "app/services/update_service.h"
#include "app/services/vpn_service.h"
#include "common/fs/files.h"
#include "common/guard/program_folder.h"

namespace zelk::app {
namespace {

// The caller's endpoint, else a test build's stand-in for the maker's services, else the build's.
QUrl pick(const QUrl& given, const char* built) {
    if (!given.isEmpty()) return given;
    const QUrl standIn = cloudBaseUrlOverride();
    return standIn.isEmpty() ? QUrl(QString::fromLatin1(built)) : standIn;
}

QString programFolder(const AppOptions& options) {
    return options.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : options.programDir;
}

SupervisorOptions supervisorOptions(const AppOptions& options) {
    SupervisorOptions s;
    const ProbeTarget probe = connectivityProbeTarget();
    s.probeHost = options.probeHost.isEmpty() ? probe.host : options.probeHost;
    s.probePort = options.probePort == 0 ? probe.port : options.probePort;
    s.clock = options.clock;
    return s;
}

// The services of one run, shared by the root and the work it starts in the background, so a
// call under way never outlives what it uses.
struct AppServices {
    explicit AppServices(std::shared_ptr<MethodChannel> trayChannel, const AppOptions& o)
        : core(CoreApiOptions{.baseUrl = o.coreUrl.isEmpty() ? coreBaseUrl() : o.coreUrl,
                              .coreDir = programFolder(o),
                              .coreProgram = o.coreProgram.isEmpty() ? coreProgramOverride() : o.coreProgram,
                              .clock = o.clock}),
          vpn(core, o.clock),
          protection(core),
          supervisor(vpn, protection, supervisorOptions(o)),
          tray(std::move(trayChannel)),
          customStore(CustomProfileStoreOptions{.programDir = programFolder(o), .clock = o.clock}),
          autostart(nullptr, nullptr, {}, o.programDir) {}

    IniPreferenceStore preferences;
    ProtectedSecureStore secureStore;
    CoreApiService core;
    VpnService vpn;
    NetworkProtectionService protection;
    ConnectivitySupervisor supervisor;
    TrayManager tray;
    CustomProfileStore customStore;
    AutostartManager autostart;
    std::unique_ptr<NetworkWatchdog> watchdog;
    AppContext context;
};

void buildContext(AppServices& s, const AppOptions& o) {
    AppContext& c = s.context;
    c.coreApi = &s.core;
    c.vpn = &s.vpn;
    c.protection = &s.protection;
    c.supervisor = &s.supervisor;
    c.tray = &s.tray;
    c.customStore = &s.customStore;
    c.preferences = &s.preferences;
    c.secureStore = &s.secureStore;
    c.clock = o.clock;
    c.intervals = o.intervals;
    c.endpoints.publicAddress = pick(o.publicAddressBaseUrl, endpoints::kPublicAddressBaseUrl);
    c.endpoints.countryLookup = pick(o.countryLookupBaseUrl, endpoints::kCountryBaseUrl);
    c.autostart = &s.autostart;
    DiagnosticsOptions diagnostics;
    diagnostics.clock = o.clock;
    c.makeDiagnosticsService = [&s, diagnostics] {
        return std::make_unique<DiagnosticsService>(s.core, s.protection, diagnostics);
    };

    UpdateServiceOptions update;
    update.manifestUrl = QUrl(pick(o.updateBaseUrl, endpoints::kUpdateBaseUrl).toString() +
                              QStringLiteral("/updates/zelkvpn-win/update.json"));
    update.appDir = programFolder(o);
    update.clock = o.clock;
    c.makeUpdateService = [update] { return std::make_unique<UpdateService>(update); };

    BackendApiOptions backend;
    backend.apiBaseUrl = pick(o.apiBaseUrl, endpoints::kApiBaseUrl);
    backend.preferences = &s.preferences;
    backend.secureStore = &s.secureStore;
    backend.clock = o.clock;
    c.makeBackend = [backend] { return std::make_unique<BackendApiService>(backend); };
}

// Said once at start, on the debug output beside the start-up's other lines, so the user hears
// of it before "Start on Windows boot" refuses.
void warnIfProgramFolderOpen(const QString& folder) {
    const Status safe = guard::checkAdminOnlyFolder(fs::pathFromText(folder.toStdString()));
    if (safe) return;
    qWarning().noquote() << QString::fromLatin1(kProgramFolderOpenText) + QStringLiteral(" (") +
                                QString::fromStdString(safe.error().message()) + QLatin1Char(')');
}

bool busyPhase(ConnectionPhase p) {
    return p == ConnectionPhase::connecting || p == ConnectionPhase::connected || p == ConnectionPhase::reconnecting;
}

class AppRoot : public QWidget {
public:
    AppRoot(std::shared_ptr<MethodChannel> trayChannel, AppOptions options)
        : _options(std::move(options)), _s(std::make_shared<AppServices>(std::move(trayChannel), _options)) {
        setObjectName(QStringLiteral("appRoot"));
        _layout = new QVBoxLayout(this);
        _layout->setContentsMargins(0, 0, 0, 0);
        buildContext(*_s, _options);
        NetworkWatchdogOptions watchdog;
        watchdog.interval = _options.intervals.networkWatchdog;
        watchdog.connectionActive = [root = QPointer<AppRoot>(this), s = _s.get()] {
            return busyPhase(s->supervisor.currentStatus().phase()) || (root && root->_homeBusy());
        };
        _s->watchdog = std::make_unique<NetworkWatchdog>(_s->core, _s->protection, watchdog);
    }

    ~AppRoot() override {
        // The screens use the services through the context: they go first.
        delete _page;
    }

    // The start-up clean-up and the watchdog; nothing waits for them.
    void startNetworkWork() {
        startInBackground(ensureCleanNetwork(_s), QStringLiteral("Network clean-up failed: "));
        _s->watchdog->start();
    }

    QCoro::Task<> startApp() {
        const QPointer<AppRoot> self(this);
        const std::shared_ptr<AppServices> services = _s;
        qDebug() << "Initializing tray...";
        // A failure (no notification area on the desktop) has said so in its own line.
        const bool trayUp = co_await services->tray.initialize();
        if (!self) co_return;
        if (trayUp) qDebug() << "Tray initialized";
        auto* app = new ZelkVPNApp(services->context);
        _setPage(app);
    }

    void showErrorScreen() { _setPage(new ErrorScreen(programFolder(_options), _options.exitApp)); }

private:
    static QCoro::Task<> ensureCleanNetwork(std::shared_ptr<AppServices> services) {
        co_await services->watchdog->ensureCleanNetwork();
    }

    bool _homeBusy() const {
        auto* app = qobject_cast<ZelkVPNApp*>(_page.data());
        if (!app) return false;
        const HomeController& home = *app->home().controller();
        return home.isConnecting() || home.isConnected();
    }

    void _setPage(QWidget* page) {
        _page = page;
        _layout->addWidget(page);
    }

    AppOptions _options;
    std::shared_ptr<AppServices> _s;
    QVBoxLayout* _layout = nullptr;
    QPointer<QWidget> _page;
};

std::unique_ptr<QWidget> startApp(std::shared_ptr<MethodChannel> trayChannel, const std::function<bool()>& engineLoaded,
                                  AppOptions options) {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) ui::theme::apply(*application);
    const QString folder = programFolder(options);
    auto root = std::make_unique<AppRoot>(std::move(trayChannel), std::move(options));
    root->startNetworkWork();
    qDebug() << "=== ZelkVPN Starting ===";
    warnIfProgramFolderOpen(folder);
    qDebug() << "Initializing engine library...";
    if (engineLoaded()) {
        qDebug() << "Engine library loaded";
        startInBackground(root->startApp(), QStringLiteral("App start failed: "));
    } else {
        qDebug() << "Engine library unavailable: showing the error screen, the app keeps running";
        root->showErrorScreen();
    }
    return root;
}

}  // namespace

std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel) {
    // The probe runs once, after the network work has started; the library stays loaded.
    return startApp(std::move(trayChannel),
                    [] { return EngineFfiService(QCoreApplication::applicationDirPath()).isLoaded(); }, {});
}

std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel, const EngineFfiService& engine,
                                 AppOptions options) {
    return startApp(
        std::move(trayChannel), [&engine] { return engine.isLoaded(); }, std::move(options));
}

}  // namespace zelk::app
