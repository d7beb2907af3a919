// "CHECK UPDATES" on the configuration screen against cloudsim playing the update server: no
// newer version, a failed check, the update dialog (optional and mandatory), and the hand-over
// to the updater, which goes through the main screen's quit road so the tunnel comes down
// before the app ends.

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "app/screens/config/config_controller.h"
#include "app/screens/config/config_screen.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/widgets/support/tool_screens_harness.h"
#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::click;
using test::find;
using test::run;
using test::settle;
using test::spinUntil;

class ConfigUpdateTest : public test::ToolScreensTest {
protected:
    void SetUp() override {
        ToolScreensTest::SetUp();
        test::trustDevelopmentCa();
        ASSERT_TRUE(crypto::randomBytes(_seed));
        _updateOptions.publicKeyBase64 = encoding::base64Encode(crypto::ed25519PublicFromSeed(_seed));
    }

    // cloudsim signing with this test's key; the update service asks it.
    void startCloud(QStringList options) {
        options << QStringLiteral("--update-key") << QString::fromStdString(encoding::hexEncode(_seed));
        _cloud = std::make_unique<test::CloudsimProcess>(options);
        ASSERT_TRUE(_cloud->listening()) << _cloud->errors().toStdString();
        _updateOptions.manifestUrl = QUrl(_cloud->baseUrl().toString() + QStringLiteral("/updates/zelkvpn-win/update.json"));
    }

    ConfigScreen* checkForUpdates() {
        auto* screen = open<ConfigScreen>("configButton");
        EXPECT_TRUE(screen);
        if (!screen) return nullptr;
        auto* button = find<QPushButton>(screen, "checkUpdatesButton");
        click(button);
        EXPECT_FALSE(button->isEnabled());
        EXPECT_TRUE(spinUntil([&] { return !screen->controller().state().isCheckingUpdates; }, 30s));
        EXPECT_TRUE(button->isEnabled());
        return screen;
    }

    // A stand-in updater in the application folder: answers "--help" and ends.
    void installUpdater() {
        test::writeScript(QDir(_updateOptions.appDir).filePath(QStringLiteral("zelk-updater.exe")),
                          "#!/bin/sh\nif [ \"$1\" = --help ]; then echo '  -current-version string'; fi\nexit 0\n");
    }

    crypto::Ed25519Seed _seed{};
    std::unique_ptr<test::CloudsimProcess> _cloud;
};

TEST_F(ConfigUpdateTest, NothingNewerAndAFailedCheckAreSaid) {
    startCloud({});  // offers the running version
    build();
    checkForUpdates();
    EXPECT_EQ(message(), "You are on the latest version (1.4.12).");
    EXPECT_EQ(messageColour(), ui::theme::kMessageDefault);
    EXPECT_TRUE(dialogText().isEmpty());
    snap("config_latest_version");
    back();

    _cloud.reset();
    startCloud({QStringLiteral("--fail"), QStringLiteral("/updates/zelkvpn-win/update.json=503")});
    checkForUpdates();
    EXPECT_EQ(message(),
              "Update check failed: the update server is not answering as it should (HTTP 503). Try again "
              "later.");
    EXPECT_EQ(messageColour(), ui::theme::kMessageFailure);
    EXPECT_TRUE(dialogText().isEmpty());
    snap("config_update_check_failed");
}

TEST_F(ConfigUpdateTest, DialogOffersTheUpdateAndLaterCloses) {
    startCloud({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--notes"),
                QStringLiteral("Faster connects and a new server list.")});
    build();
    ConfigScreen* screen = checkForUpdates();
    ASSERT_EQ(dialogText(), "Update available (2.0.0) | Faster connects and a new server list.");
    auto* dialog = find<ui::FrostedDialog>(&_h->window, "updateDialog");
    EXPECT_TRUE(find<QPushButton>(dialog, "laterButton"));
    snap("config_update_dialog");
    click(find<QPushButton>(dialog, "laterButton"));
    EXPECT_TRUE(dialogText().isEmpty());
    EXPECT_EQ(_h->trayQuits(), 0);

    // Tapping outside closes an optional update's dialog.
    click(find<QPushButton>(screen, "checkUpdatesButton"));
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }, 30s));
    QTest::mouseClick(ui::OverlayHost::of(&_h->window)->entries().last(), Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_TRUE(dialogText().isEmpty());
}

TEST_F(ConfigUpdateTest, MandatoryUpdateOffersOnlyUpdateAndStays) {
    startCloud({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--notes"), QString(),
                QStringLiteral("--mandatory")});
    build();
    checkForUpdates();
    ASSERT_EQ(dialogText(), "Update available (2.0.0) | A mandatory update is required to continue.");
    auto* dialog = find<ui::FrostedDialog>(&_h->window, "updateDialog");
    EXPECT_TRUE(dialog->findChildren<QPushButton*>("laterButton").isEmpty());
    EXPECT_TRUE(find<QPushButton>(dialog, "updateButton"));
    snap("config_update_mandatory");
    QTest::mouseClick(ui::OverlayHost::of(&_h->window)->entries().last(), Qt::LeftButton, {}, QPoint(5, 5));
    settle();
    EXPECT_FALSE(dialogText().isEmpty());

    // Without an updater in the application folder the hand-over fails and the app stays.
    click(find<QPushButton>(dialog, "updateButton"));
    ASSERT_TRUE(
        spinUntil([&] { return dialogText() == "Configuration Error | Updater not found. Please reinstall the app."; }));
    // The updating indicator went with the failed hand-over: the error is the only dialog, and
    // once it is read the screen can be left.
    const auto entries = ui::OverlayHost::of(&_h->window)->entries();
    ASSERT_EQ(entries.size(), 1);
    snap("config_updater_missing");
    EXPECT_EQ(_h->trayQuits(), 0);
    EXPECT_FALSE(QFileInfo::exists(QDir(_updateOptions.appDir).filePath("updating.lock")));
    QPushButton* ok = nullptr;
    for (QPushButton* b : entries.first()->findChildren<QPushButton*>())
        if (b->text() == "OK") ok = b;
    ASSERT_TRUE(ok);
    click(ok);
    settle();
    EXPECT_TRUE(ui::OverlayHost::of(&_h->window)->entries().isEmpty());
    snap("config_updater_missing_closed");
    back();
}

TEST_F(ConfigUpdateTest, HandOverDisconnectsBeforeTheAppQuits) {
    const auto profile = run(_h->api.importVless(test::kConnectableLink));
    ASSERT_TRUE(profile);
    startCloud({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--notes"), QString()});
    installUpdater();
    build();
    _h->controller->setAutoSelect(false);
    _h->controller->setSelectedProfile(*profile);
    run(_h->controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s)) << _core->stderrText();
    ASSERT_EQ(run(_h->api.fetchStatus()), "connected");

    checkForUpdates();
    auto* dialog = find<ui::FrostedDialog>(&_h->window, "updateDialog");
    ASSERT_TRUE(dialog);
    // A manifest without notes: the dialog's own question.
    EXPECT_EQ(dialogText(), "Update available (2.0.0) | A new version is available. Do you want to update now?");
    snap("config_update_without_notes");
    click(find<QPushButton>(dialog, "updateButton"));
    ASSERT_TRUE(spinUntil([&] { return dialogText().startsWith("Updating..."); }));
    EXPECT_EQ(dialogText(), "Updating... | Starting updater, please wait.");
    snap("config_updating");
    ASSERT_TRUE(spinUntil([&] { return _h->trayQuits() == 1; }, 30s));
    // Nothing takes the tunnel down after the runner is asked to quit: it is down already.
    EXPECT_EQ(run(_h->api.fetchStatus()), "disconnected");
    EXPECT_TRUE(QFileInfo::exists(QDir(_updateOptions.appDir).filePath("updating.lock")));
    ASSERT_TRUE(spinUntil([&] { return !_h->controller->isConnected(); }));
}

}  // namespace
}  // namespace zelk::app
