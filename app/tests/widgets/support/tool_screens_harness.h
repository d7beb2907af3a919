#pragma once
// The configuration, logs and diagnostics screens reached from the main screen, on the built
// core in a home of its own (with the stand-in proxy programs and the simulated Windows host),
// start-with-Windows in a stand-in Run key file of the test's own, and the update service and
// diagnostics each test sets up.

#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTemporaryDir>

#include "app/components/frosted_dialog.h"
#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/services/autostart_manager.h"
#include "app/services/diagnostics_service.h"
#include "app/services/update_service.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

namespace zelk::app::test {

using zelk::testing::kConnectableLink;

class ToolScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        _home.writeAppJson(json::Json{{"LocalSocksPort", closedLoopbackPort()}});
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto port = _core->waitListening();
        ASSERT_TRUE(port) << _core->stderrText();
        _coreUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port));
        _h = std::make_unique<HomeHarness>(_coreUrl, _noCore.path(), builtCoreProgram());
        _autostart = std::make_unique<AutostartManager>(autostart::makeFolderTaskScheduler(tasksDir().toStdString()),
                                                        autostart::makeIniRunKeyApi(runKeyFile().toStdString()),
                                                        QStringLiteral("/opt/zelkvpn/zelk_vpn.exe"), programDir());
        _h->context.autostart = _autostart.get();
        _h->context.makeUpdateService = [this] { return std::make_unique<UpdateService>(_updateOptions); };
        _h->context.makeDiagnosticsService = [this] {
            return std::make_unique<DiagnosticsService>(_h->api, _h->protection, _diagnosticsOptions);
        };
        // Nothing answers here unless a test starts cloudsim.
        _updateOptions.manifestUrl = QUrl(
            QStringLiteral("https://localhost:%1/updates/zelkvpn-win/update.json").arg(closedLoopbackPort()));
        _updateOptions.updateHost = "localhost";
        _updateOptions.appDir = scratchPath(QStringLiteral("app"));
        _updateOptions.tempDir = scratchPath(QStringLiteral("tmp"));
        QDir().mkpath(_updateOptions.appDir);
        QDir().mkpath(_updateOptions.tempDir);
        ui::SnackbarHost::setDefaultDuration(std::chrono::minutes(5));
    }

    void TearDown() override {
        if (_h && _h->controller) {
            EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));
            EXPECT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
        }
        ui::SnackbarHost::setDefaultDuration(ui::SnackbarHost::kDefaultDuration);
    }

    // Builds the main screen with its ways to the three screens.
    void build() { _h->build(); }

    // Presses a button of the main screen and gives the page it opened.
    template <class Screen>
    Screen* open(const char* button) {
        click(find<QWidget>(_h->view, QString::fromLatin1(button)));
        EXPECT_TRUE(spinUntil([&] { return _h->nav->depth() == 2; }));
        return qobject_cast<Screen*>(_h->nav->top());
    }
    // Goes back to the main screen with the page's back arrow.
    void back() {
        click(find<QWidget>(_h->nav->top(), QStringLiteral("backButton")));
        EXPECT_TRUE(spinUntil([&] { return _h->nav->depth() == 1; }));
        settle();
    }

    // Lets animations (switches, spinners) settle and saves a picture of the window.
    void snap(const QString& name) {
        AnimationClock::instance().advance(std::chrono::milliseconds(400));
        shot(&_h->window, name);
    }

    QString scratchPath(const QString& name) const { return QDir(_scratch.path()).filePath(name); }
    QString runKeyFile() const { return scratchPath(QStringLiteral("run-key.ini")); }
    // The stand-in Task Scheduler's folder of tasks.
    QString tasksDir() const { return scratchPath(QStringLiteral("tasks")); }
    // The program folder autostart checks: one only root, its owner, can change.
    QString programDir() const { return _programDir.path(); }
    // The core's folder of proxy logs (in its own folder of the machine folder).
    QString logsDir() const { return QString::fromStdString((_home.coreDir() / "logs").string()); }

    // The text of the dialog on top of the overlay ("title | message"), or "".
    QString dialogText() const {
        const auto entries = ui::OverlayHost::of(&_h->window)->entries();
        if (entries.isEmpty()) return {};
        auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
        if (!dialog) return {};
        auto* message = dialog->findChild<QLabel*>(QStringLiteral("dialogMessage"));
        return dialog->title() + QStringLiteral(" | ") + (message ? message->text() : QString());
    }
    void closeDialogs() {
        for (auto* e : ui::OverlayHost::of(&_h->window)->entries()) e->remove();
        settle();
    }
    ui::SnackbarHost* snackbar() const { return ui::SnackbarHost::of(&_h->window); }
    QString message() const { return snackbar()->currentText(); }
    // The colour the message bar shows now.
    QColor messageColour() const { return snackbar()->grab().toImage().pixelColor(1, 1); }

    json::Json coreSettings() { return run(_h->api.fetchSettings()); }

    testing::CoreHome _home;
    std::unique_ptr<testing::CoreProcess> _core;
    QUrl _coreUrl;
    QTemporaryDir _noCore;
    QTemporaryDir _scratch;
    QTemporaryDir _programDir;
    std::unique_ptr<HomeHarness> _h;
    std::unique_ptr<AutostartManager> _autostart;
    UpdateServiceOptions _updateOptions;
    DiagnosticsOptions _diagnosticsOptions;
};

}  // namespace zelk::app::test
