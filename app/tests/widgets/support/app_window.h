#pragma once
// The whole app as the runner hosts it (appMain with a scripted runner end of the tray channel)
// in a window of a given size, its per-user folders in a scratch folder, and the fixture that
// puts it in front of the built core on the simulated Windows host with cloudsim for the maker's
// services.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/components/frosted_dialog.h"
#include "app/components/overlay.h"
#include "app/main/app_main.h"
#include "app/main/zelk_vpn_app.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/start/splash_gate.h"
#include "app/services/core_api_service.h"
#include "app/services/engine_ffi_service.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/fake_tray_runner.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

namespace zelk::app::test {

// The runner's window: 420 x 820, or smaller with the same proportions on a screen whose work
// area is shorter. On a 1024 x 600 screen (a netbook's, no taskbar) with a 40-pixel caption it
// is 286 x 560, the smallest the runner makes on a screen it supports.
inline constexpr QSize kWindowSize{420, 820};
inline constexpr QSize kSmallestWindowSize{286, 560};

// The dialogs open in the app's overlay, bottom first.
inline QList<ui::FrostedDialog*> openDialogs(QWidget* root) {
    QList<ui::FrostedDialog*> out;
    auto* app = root->findChild<ZelkVPNApp*>();
    if (!app) return out;
    for (ui::OverlayEntry* e : ui::OverlayHost::of(app)->entries()) {
        if (auto* d = qobject_cast<ui::FrostedDialog*>(e->content())) out << d;
    }
    return out;
}

inline QString dialogText(ui::FrostedDialog* d) {
    auto* message = d->findChild<QLabel*>(QStringLiteral("dialogMessage"));
    return d->title() + " | " + (message ? message->text() : QString());
}

inline QStringList dialogButtons(ui::FrostedDialog* d) {
    QStringList names;
    for (auto* b : d->findChildren<QPushButton*>()) names << b->text();
    return names;
}

// The app's per-user folders (APPDATA for its stores, the data protector's key) in a scratch
// folder for the life of the object.
class UserFolders {
public:
    UserFolders() : _appData(qgetenv("APPDATA")), _dataHome(qgetenv("XDG_DATA_HOME")) {
        qputenv("APPDATA", QDir(_dir.path()).filePath("appdata").toUtf8());
        qputenv("XDG_DATA_HOME", QDir(_dir.path()).filePath("keys").toUtf8());
    }
    ~UserFolders() {
        qputenv("APPDATA", _appData);
        qputenv("XDG_DATA_HOME", _dataHome);
    }
    QString appData() const { return QDir(_dir.path()).filePath("appdata"); }

private:
    QTemporaryDir _dir;
    QByteArray _appData;
    QByteArray _dataHome;
};

// A window of the runner's size holding what appMain gives, on a scripted runner end.
struct AppWindow {
    FakeTrayRunner runner;
    EngineFfiService engine{qEnvironmentVariable("ZELK_BIN_DIR")};
    QWidget window;
    QWidget* root = nullptr;

    explicit AppWindow(AppOptions options, QSize size = kWindowSize) {
        window.setFixedSize(size);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        root = appMain(runner.appEnd(), engine, std::move(options)).release();
        layout->addWidget(root);
        window.show();
    }

    // The app once the runner has answered "initialize".
    ZelkVPNApp* app() {
        spinUntil([&] { return window.findChild<ZelkVPNApp*>() != nullptr; });
        return window.findChild<ZelkVPNApp*>();
    }
    HomeController* home() { return app()->home().controller(); }

    // Plays the gate until it has revealed the main screen or holds it for an update.
    bool playGate() {
        ZelkVPNApp* a = app();
        if (!a) return false;
        AnimationClock::instance().advance(std::chrono::milliseconds(900));
        return spinUntil(
            [&] {
                AnimationClock::instance().advance(std::chrono::milliseconds(16));
                return (a->gate()->revealed() && a->gate()->mainOpacity() == 1.0) || a->gate()->heldForUpdate();
            },
            std::chrono::seconds(30));
    }
};

// coreProgram: the program that holds the core's listener (a FakeCore's: this test program).
inline AppOptions optionsFor(const QString& programDir, const QUrl& core, const QUrl& cloud,
                             const QString& coreProgram = thisProgram()) {
    AppOptions o;
    o.coreUrl = core;
    o.coreProgram = coreProgram;
    o.probeHost = core.host();
    o.probePort = quint16(core.port());
    o.programDir = programDir;
    o.apiBaseUrl = o.updateBaseUrl = o.publicAddressBaseUrl = cloud;
    // The main screen reads the core's status when it is looked at, not every period: under a
    // FakeClock a periodic read would follow itself at once, for good.
    o.intervals.coreWatch = std::chrono::milliseconds(0);
    return o;
}

inline std::shared_ptr<winsim::Host> openHost(const testing::CoreHome& home) {
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
}

inline bool hasTunnelAdapter(winsim::Host& host) { return winsim::findAdapter(*host.snapshot(), "ZelkVPN") != nullptr; }

// The built core in a home of its own, with the connectable share link imported (the app takes
// it for a custom server of the user's).
class AppOnRealCore : public ::testing::Test {
protected:
    void SetUp() override {
        trustDevelopmentCa();
        _powershell.replyAll("");
        _home.writeAppJson(json::Json{{"LocalSocksPort", closedLoopbackPort()}});
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto port = _core->waitListening();
        ASSERT_TRUE(port) << _core->stderrText();
        _coreUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port));
        CoreApiService api(
            CoreApiOptions{.baseUrl = _coreUrl, .coreDir = _programDir.path(), .coreProgram = builtCoreProgram()});
        _profile = run(api.importVless(testing::kConnectableLink));
        ASSERT_TRUE(_profile);
        _host = openHost(_home);
    }

    void startCloud(QStringList options = {}) {
        _cloud = std::make_unique<CloudsimProcess>(options);
        ASSERT_TRUE(_cloud->listening()) << _cloud->errors().toStdString();
    }

    QString status() {
        CoreApiService api(
            CoreApiOptions{.baseUrl = _coreUrl, .coreDir = _programDir.path(), .coreProgram = builtCoreProgram()});
        return run(api.fetchStatus());
    }

    UserFolders _user;
    StubPowerShell _powershell;
    QTemporaryDir _programDir;
    testing::CoreHome _home;
    std::unique_ptr<testing::CoreProcess> _core;
    QUrl _coreUrl;
    std::optional<Profile> _profile;
    std::shared_ptr<winsim::Host> _host;
    std::unique_ptr<CloudsimProcess> _cloud;
};

}  // namespace zelk::app::test
