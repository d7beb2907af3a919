#pragma once
// The main screen built on a given core: the real services in front of it, a fake tray and
// preference store, the custom server store in a scratch folder, a window of the product's size
// with the page navigator and the overlay, 20 ms statistics (seen or not) and no periodic read of
// the core's status. Country lookups are off unless a test names a lookup service.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QUrl>

#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/main/app_context.h"
#include "app/main/screens.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_view.h"
#include "app/screens/home/home_servers.h"
#include "app/services/connectivity_supervisor.h"
#include "app/services/core_api_service.h"
#include "app/services/custom_profile_store.h"
#include "app/services/network_protection_service.h"
#include "app/services/vpn_service.h"
#include "app/services/background.h"
#include "app/services/tray_manager.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/fake_tray_runner.h"
#include "app/tests/support/memory_stores.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"

namespace zelk::app::test {

// The data protector of a user whose key lives in `home`.
inline std::unique_ptr<DataProtector> protectorIn(const QString& home) {
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home));
    auto p = makeUserDataProtector();
    qputenv("XDG_DATA_HOME", old);
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
}

struct HomeHarness {
    std::vector<ConnectionStatus> statuses;
    StubPowerShell powershell;
    // Cores the client started (when `noCoreDir` holds one).
    std::vector<qint64> startedCores;
    CoreApiService api;
    VpnService vpn{api};
    NetworkProtectionService protection{api};
    FakeClock recoveryClock;
    std::unique_ptr<ConnectivitySupervisor> supervisor;
    // The runner's end of the tray channel, and the app's TrayManager on the other end.
    FakeTrayRunner runner;
    TrayManager tray{runner.appEnd()};
    MemoryPreferenceStore preferences;
    // custom_vless.json lies in customDir/program.
    QTemporaryDir customDir;
    std::unique_ptr<DataProtector> customProtector = protectorIn(QDir(customDir.path()).filePath("keys"));
    CustomProfileStoreOptions customOptions{.programDir = QDir(customDir.path()).filePath("program"),
                                            .appData = QDir(customDir.path()).filePath("appdata"),
                                            .protector = customProtector.get()};
    CustomProfileStore customStore{customOptions};
    AppContext context;
    QWidget window;
    ui::PageNavigator* nav = nullptr;
    HomeController* controller = nullptr;
    HomeView* view = nullptr;

    // `core`: the core's API; the connectivity probe opens TCP connections to the same port.
    // coreProgram: the program that holds its listener (a FakeCore's: this test program).
    explicit HomeHarness(QUrl core, QString noCoreDir, QString coreProgram = thisProgram(), QSize size = QSize(420, 820))
        : api(CoreApiOptions{
              .baseUrl = core, .coreDir = noCoreDir, .coreProgram = coreProgram, .onCoreStarted = [this](qint64 pid) {
                  startedCores.push_back(pid);
              }}) {
        powershell.replyAll("0");
        supervisor = std::make_unique<ConnectivitySupervisor>(vpn, protection,
                                                              SupervisorOptions{.probeHost = core.host(),
                                                                                .probePort = quint16(core.port()),
                                                                                .monitorInterval = std::chrono::hours(1)});
        QObject::connect(supervisor.get(), &ConnectivitySupervisor::statusPublished,
                         [this](const ConnectionStatus& s) { statuses.push_back(s); });
        context.coreApi = &api;
        context.vpn = &vpn;
        context.protection = &protection;
        context.supervisor = supervisor.get();
        context.tray = &tray;
        context.preferences = &preferences;
        context.customStore = &customStore;
        context.endpoints.countryLookup = QUrl();
        context.intervals.statistics = std::chrono::milliseconds(20);
        context.intervals.statisticsUnseen = std::chrono::milliseconds(20);
        // The core is read when the screen comes on screen, its window is activated or the tray's
        // menu opens, not every period: the tests of that period set one.
        context.intervals.coreWatch = std::chrono::milliseconds(0);
        context.intervals.outsideRequestLimit = std::chrono::seconds(5);

        window.resize(size);
        window.setAutoFillBackground(true);
        ui::OverlayHost::markRoot(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::PageNavigator(&window);
        layout->addWidget(nav);
    }

    // Before build(): the supervisor asks `probe` whether traffic gets through the tunnel, and its
    // recovery's waits pass at once.
    void useProbe(std::function<QCoro::Task<bool>()> probe) {
        supervisor = std::make_unique<ConnectivitySupervisor>(
            vpn, protection,
            SupervisorOptions{.monitorInterval = std::chrono::hours(1), .clock = &recoveryClock, .probe = std::move(probe)});
        QObject::connect(supervisor.get(), &ConnectivitySupervisor::statusPublished,
                         [this](const ConnectionStatus& s) { statuses.push_back(s); });
        context.supervisor = supervisor.get();
    }

    // Builds and starts the screen with its pages (after the test has set the context up) and
    // waits for its first server-list load.
    void build() {
        controller = new HomeController(homeServices(context), context.endpoints, context.intervals, &window);
        view = new HomeView(*controller, nullptr);
        connectPages(*view, *controller, context);
        nav->setHome(view);
        // As at the app's start: the runner answers "initialize" before the screen exists.
        bool initialized = false;
        startInBackground(initializeTray(tray, initialized), QStringLiteral("Tray initialise failed: "));
        spinUntil([&] { return initialized; });
        controller->start();
        window.show();
        spinUntil([&] { return controller->servers().loadsFinished() > 0; });
    }

    // The custom server list as a fresh store reads it from the file.
    QList<CustomProfileEntry> customFile() {
        CustomProfileStore reader(customOptions);
        return run(reader.load());
    }

    // The connection states the screen told the runner, in order.
    std::vector<bool> trayStates() const {
        std::vector<bool> out;
        for (const MethodCall& c : runner.calls())
            if (c.method == QLatin1String("updateConnectionState"))
                out.push_back(c.arguments.toMap().value(QStringLiteral("isConnected")).toBool());
        return out;
    }
    int trayQuits() const { return int(runner.methods().count(QStringLiteral("quitApp"))); }
    // A menu item of the runner's tray, as the runner sends it.
    void trayCall(const char* method) { runner.callApp(QString::fromLatin1(method)); }

    static QCoro::Task<> initializeTray(TrayManager& tray, bool& done) {
        co_await tray.initialize();
        done = true;
    }

    std::vector<ConnectionPhase> phases() const {
        std::vector<ConnectionPhase> out;
        for (const auto& s : statuses) out.push_back(s.phase());
        return out;
    }
};

}  // namespace zelk::app::test
