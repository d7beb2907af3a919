#pragma once
// The configuration, logs and diagnostics screens reached from the main screen, on the built
// core in a home of its own (with the stand-in proxy programs and the simulated Windows host),
// start-with-Windows in a stand-in Run key file of the test's own, and the update service and
// diagnostics each test sets up.

#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include "app/components/frosted_dialog.h"
#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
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
        home.writeAppJson(json::Json{{"LocalSocksPort", closedLoopbackPort()}});
        core = std::make_unique<testing::CoreProcess>(home);
        const auto port = core->waitListening();
        ASSERT_TRUE(port) << core->stderrText();
        coreUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port));
        h = std::make_unique<HomeHarness>(coreUrl, noCore.path());
        autostart = std::make_unique<AutostartManager>(autostart::makeIniRunKeyApi(runKeyFile().toStdString()),
                                                       QStringLiteral("/opt/zelkvpn/zelk_vpn.exe"));
        h->context.autostart = autostart.get();
        h->context.makeUpdateService = [this] { return std::make_unique<UpdateService>(updateOptions); };
        h->context.makeDiagnosticsService = [this] {
            return std::make_unique<DiagnosticsService>(h->api, h->protection, diagnosticsOptions);
        };
        // Nothing answers here unless a test starts cloudsim.
        updateOptions.manifestUrl =
            QUrl(QStringLiteral("https://localhost:%1/updates/zelkvpn-win/update.json").arg(closedLoopbackPort()));
        updateOptions.updateHost = "localhost";
        updateOptions.appDir = scratchPath(QStringLiteral("app"));
        updateOptions.tempDir = scratchPath(QStringLiteral("tmp"));
        QDir().mkpath(updateOptions.appDir);
        QDir().mkpath(updateOptions.tempDir);
        ui::SnackbarHost::setDefaultDuration(std::chrono::minutes(5));
    }

    void TearDown() override {
        if (h && h->controller) {
            EXPECT_TRUE(spinUntil([&] { return !h->controller->statisticsLoopRunning(); }));
            EXPECT_TRUE(spinUntil([&] { return h->supervisor->backgroundTasks() == 0; }));
        }
        ui::SnackbarHost::setDefaultDuration(ui::SnackbarHost::kDefaultDuration);
    }

    // Builds the main screen with its ways to the three screens.
    void build() { h->build(); }

    // Presses a button of the main screen and gives the page it opened.
    template <class Screen>
    Screen* open(const char* button) {
        click(find<QWidget>(h->view, QString::fromLatin1(button)));
        EXPECT_TRUE(spinUntil([&] { return h->nav->depth() == 2; }));
        return qobject_cast<Screen*>(h->nav->top());
    }
    // Goes back to the main screen with the page's back arrow.
    void back() {
        click(find<QWidget>(h->nav->top(), QStringLiteral("backButton")));
        EXPECT_TRUE(spinUntil([&] { return h->nav->depth() == 1; }));
        settle();
    }

    // Lets animations (switches, spinners) settle and saves a picture of the window.
    void snap(const QString& name) {
        AnimationClock::instance().advance(std::chrono::milliseconds(400));
        shot(&h->window, name);
    }

    QString scratchPath(const QString& name) const { return QDir(scratch.path()).filePath(name); }
    QString runKeyFile() const { return scratchPath(QStringLiteral("run-key.ini")); }
    // The core's folder of proxy logs.
    QString logsDir() const { return QString::fromStdString((home.dataDir() / "logs").string()); }

    // The text of the dialog on top of the overlay ("title | message"), or "".
    QString dialogText() const {
        const auto entries = ui::OverlayHost::of(&h->window)->entries();
        if (entries.isEmpty()) return {};
        auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
        if (!dialog) return {};
        auto* message = dialog->findChild<QLabel*>(QStringLiteral("dialogMessage"));
        return dialog->title() + QStringLiteral(" | ") + (message ? message->text() : QString());
    }
    void closeDialogs() {
        for (auto* e : ui::OverlayHost::of(&h->window)->entries()) e->remove();
        settle();
    }
    ui::SnackbarHost* snackbar() const { return ui::SnackbarHost::of(&h->window); }
    QString message() const { return snackbar()->currentText(); }

    json::Json coreSettings() { return run(h->api.fetchSettings()); }

    testing::CoreHome home;
    std::unique_ptr<testing::CoreProcess> core;
    QUrl coreUrl;
    QTemporaryDir noCore;
    QTemporaryDir scratch;
    std::unique_ptr<HomeHarness> h;
    std::unique_ptr<AutostartManager> autostart;
    UpdateServiceOptions updateOptions;
    DiagnosticsOptions diagnosticsOptions;
};

}  // namespace zelk::app::test
