// The whole app as the runner hosts it (appMain with a scripted runner end of the tray channel):
// the start gate over the main screen, against the built core on the simulated Windows host and
// cloudsim for the maker's services; the update lock, a mandatory and an optional update with
// the hand-over to the updater; and screenshots of each.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/components/connection_button.h"
#include "app/components/frosted_dialog.h"
#include "app/components/overlay.h"
#include "app/components/snackbar_host.h"
#include "app/main/app_main.h"
#include "app/main/zelk_vpn_app.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_updates.h"
#include "app/screens/home/home_view.h"
#include "app/screens/start/splash_gate.h"
#include "app/services/autostart_manager.h"
#include "app/services/core_api_service.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/fake_tray_runner.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/widgets/support/app_window.h"
#include "app/tests/widgets/support/layout_check.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::find;
using test::settle;
using test::shot;
using test::spinUntil;

// RFC 8032 section 7.1, TEST 1: the seed of the key the test build trusts for update manifests.
const char kDevUpdateSeed[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

QString closedHttps() { return QStringLiteral("https://localhost:%1").arg(test::closedLoopbackPort()); }

using test::AppOnRealCore;
using test::AppWindow;
using test::dialogButtons;
using test::dialogText;
using test::hasTunnelAdapter;
using test::openDialogs;
using test::optionsFor;
using test::UserFolders;

// The window as it is now in the runner's smallest window and a laptop's: nothing cut off; its
// picture at the smallest size as `name`; then back to the full size.
void checkSmallWindows(AppWindow& w, const QString& name) {
    for (const QSize size : {QSize(320, 620), test::kSmallestWindowSize}) {
        w.window.setFixedSize(size);
        test::AnimationClock::instance().advance(400ms);
        settle();
        const QStringList faults = test::layoutFaults(&w.window);
        EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << " " << size.width() << "x" << size.height() << ":\n  "
                                      << faults.join(QStringLiteral("\n  ")).toStdString();
    }
    shot(&w.window, name);
    w.window.setFixedSize(test::kWindowSize);
    settle();
}

TEST_F(AppOnRealCore, GateThenTheMainScreenConnectsAndDisconnectsFromTheTray) {
    startCloud();
    AppWindow w(optionsFor(_programDir.path(), _coreUrl, _cloud->baseUrl(), test::builtCoreProgram()));
    ZelkVPNApp* app = w.app();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(w.runner.methods().first(), "initialize");
    // The start-up clean-up ran once: the core reported "disconnected". It lists the adapters'
    // DNS servers and the DNS-over-HTTPS registrations, then removes what is the product's.
    EXPECT_TRUE(spinUntil([&] {
        const auto calls = _powershell.calls();  // the stand-in writes its arguments as it runs
        return calls.size() == 3 && calls.back().join(' ').contains("Remove-NetFirewallRule");
    }));
    EXPECT_TRUE(test::findVisible(w.root, "gateCover"));
    EXPECT_EQ(app->gate()->mainOpacity(), 0);
    EXPECT_TRUE(spinUntil([&] { return app->mainScreenReady(); }));  // beneath the cover already

    ASSERT_TRUE(w.playGate());
    EXPECT_TRUE(app->gate()->revealed());
    EXPECT_FALSE(test::findVisible(w.root, "gateCover"));
    EXPECT_TRUE(openDialogs(w.root).isEmpty());  // cloudsim offers the running version
    // cloudsim's banner and its toast, which stays until it is dismissed: the toast lies over the
    // empty space in place of the statistics card, and nothing scrolls.
    auto* scroll = find<QScrollArea>(w.root, "homeScroll");
    ui::SnackbarHost* bar = ui::SnackbarHost::of(app);
    ASSERT_TRUE(spinUntil([&] { return bar->isShowing() && test::findVisible(w.root, "notificationBanner"); }));
    settle();
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    shot(&w.window, "app_main_screen");

    HomeController* home = w.home();
    home->setAutoSelect(false);
    home->setSelectedProfile(*_profile);
    w.runner.callApp("onConnect");
    ASSERT_TRUE(spinUntil([&] { return home->isConnected(); }, 30s)) << _core->stderrText();
    EXPECT_TRUE(hasTunnelAdapter(*_host));
    // The public address comes from cloudsim's lookup, which sees the loopback address.
    ASSERT_TRUE(spinUntil([&] { return !home->state().publicIp.isEmpty(); }));
    EXPECT_EQ(find<QLabel>(w.root, "publicIp")->text(), "127.0.0.1");
    test::AnimationClock::instance().advance(300ms);
    // Connected, with the banner, the address and the toast: the gaps give way and the whole
    // statistics card shows above the toast without scrolling.
    auto* card = find<QWidget>(w.root, "statsCard");
    auto* button = find<QWidget>(w.root, "connectButton");
    settle();
    EXPECT_TRUE(bar->isShowing());
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_LE(card->mapTo(&w.window, QPoint(0, card->height())).y(), bar->mapTo(&w.window, QPoint(0, 0)).y());
    EXPECT_TRUE(app->home().view()->isCompact());
    shot(&w.window, "app_connected");

    // Banner, toast and open details together: the button gives way first, then the column
    // scrolls; at its end the statistics card lies below the button and clear of the toast.
    home->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    settle();
    const int cardTop = card->mapTo(&w.window, QPoint(0, 0)).y();
    const int bodyBottom =
        button->mapTo(&w.window, QPoint(0, button->height() - static_cast<ui::ConnectionButton*>(button)->paintMargin()))
            .y();
    EXPECT_LE(bodyBottom, cardTop);
    EXPECT_LE(cardTop + card->height(), bar->mapTo(&w.window, QPoint(0, 0)).y());
    shot(&w.window, "app_connected_details_scrolled");
    home->toggleDetails();
    scroll->verticalScrollBar()->setValue(0);

    w.runner.callApp("onDisconnect");
    ASSERT_TRUE(spinUntil([&] { return !home->isConnected() && !home->isConnecting(); }));
    EXPECT_FALSE(hasTunnelAdapter(*_host));
    EXPECT_EQ(status(), "disconnected");
    const QList<MethodCall> calls = w.runner.calls();
    QList<bool> states;
    for (const MethodCall& c : calls) {
        if (c.method == QLatin1String("updateConnectionState"))
            states << c.arguments.toMap().value(QStringLiteral("isConnected")).toBool();
    }
    EXPECT_EQ(states, (QList<bool>{true, false}));
    EXPECT_TRUE(spinUntil([&] { return !home->statisticsLoopRunning(); }));

    // A preset server (the core connects by the profile's id; the screen takes it for the maker's
    // Frankfurt server) adds the telemetry row: with the banner and the address, the statistics
    // card still shows whole without scrolling once the toast is dismissed.
    test::click(find<QPushButton>(bar, "snackbarAction"));
    EXPECT_FALSE(bar->isShowing());
    home->setSelectedProfile(Profile(_profile->id, QStringLiteral("Frankfurt 1"), QStringLiteral("Germany"),
                                     QStringLiteral("Frankfurt"), QStringLiteral("127.0.0.1"), 443, {},
                                     QStringLiteral("preset")));
    w.runner.callApp("onConnect");
    ASSERT_TRUE(spinUntil([&] { return home->isConnected() && !home->state().publicIp.isEmpty(); }, 30s));
    ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "telemetryRow") != nullptr; }));
    test::AnimationClock::instance().advance(300ms);
    settle();
    EXPECT_TRUE(test::findVisible(w.root, "notificationBanner"));
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    EXPECT_LE(card->mapTo(&w.window, QPoint(0, card->height())).y(), w.window.height());
    shot(&w.window, "app_connected_telemetry");
    w.runner.callApp("onDisconnect");
    ASSERT_TRUE(spinUntil([&] { return !home->isConnected() && !home->isConnecting(); }));
    EXPECT_TRUE(spinUntil([&] { return !home->statisticsLoopRunning(); }));

    w.runner.callApp("onQuit");
    EXPECT_TRUE(spinUntil([&] { return w.runner.methods().contains("quitApp"); }));
}

// A stand-in zelk-updater.exe: answers "--help" naming the option the service looks for, and
// otherwise writes the arguments it was started with next to `mark`.
void writeStandInUpdater(const QString& programDir, const QString& mark) {
    test::writeScript(QDir(programDir).filePath(QStringLiteral("zelk-updater.exe")),
                      "#!/bin/sh\n"
                      "if [ \"$1\" = \"--help\" ]; then echo '  -current-version string' >&2; exit 0; fi\n"
                      "printf '%s\\n' \"$@\" > '" +
                          mark.toUtf8() +
                          ".part'\n"
                          "mv '" +
                          mark.toUtf8() + ".part' '" + mark.toUtf8() + "'\n");
}

TEST_F(AppOnRealCore, AnOfferedUpdateHandsOverAfterTheTunnelIsDown) {
    startCloud({"--offer-version", "9.9.0", "--notes", "Faster connects <b>now</b>", "--update-key", kDevUpdateSeed});
    QTemporaryDir temp;  // the updater's private copy goes here
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", temp.path().toUtf8());
    const QString mark = QDir(temp.path()).filePath(QStringLiteral("updater-ran"));
    writeStandInUpdater(_programDir.path(), mark);
    AppWindow w(optionsFor(_programDir.path(), _coreUrl, _cloud->baseUrl(), test::builtCoreProgram()));
    ZelkVPNApp* app = w.app();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(w.playGate());
    EXPECT_TRUE(app->gate()->revealed());  // an update that can wait does not hold the gate
    ASSERT_TRUE(spinUntil([&] { return openDialogs(w.root).size() == 1; }));
    ui::FrostedDialog* dialog = openDialogs(w.root).first();
    // The notes come from outside: shown as they are, never as markup.
    EXPECT_EQ(dialogText(dialog), "Update available (9.9.0) | Faster connects <b>now</b>");
    EXPECT_EQ(dialog->findChild<QLabel*>("dialogMessage")->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialogButtons(dialog), (QStringList{"Later", "Update"}));
    settle();
    shot(&w.window, "update_dialog");

    // Connected while the dialog is up (the tray works beneath it).
    w.home()->setAutoSelect(false);
    w.home()->setSelectedProfile(*_profile);
    w.runner.callApp("onConnect");
    ASSERT_TRUE(spinUntil([&] { return w.home()->isConnected(); }, 30s)) << _core->stderrText();

    // "Update": the updater is started, then the tunnel comes down, then the runner is asked to
    // quit.
    bool tunnelUpAtQuit = true;
    w.runner.onCall = [&](const MethodCall& call) {
        if (call.method == QLatin1String("quitApp")) tunnelUpAtQuit = hasTunnelAdapter(*_host);
    };
    test::click(find<QPushButton>(dialog, "updateButton"));
    ASSERT_TRUE(spinUntil([&] { return !openDialogs(w.root).isEmpty(); }));
    EXPECT_EQ(openDialogs(w.root).last()->title(), "Updating...");
    test::AnimationClock::instance().advance(400ms);  // the ring well under way
    shot(&w.window, "update_updating");
    ASSERT_TRUE(spinUntil([&] { return w.runner.methods().contains("quitApp"); }, 30s));
    EXPECT_FALSE(tunnelUpAtQuit);
    EXPECT_EQ(status(), "disconnected");
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(mark); }));
    QFile args(mark);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    const QStringList handedOver = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(handedOver.size(), 10);
    EXPECT_EQ(handedOver.mid(2, 8), (QStringList{"--app-dir", _programDir.path(), "--wait-for",
                                                 "zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe", "--launch",
                                                 "zelk_vpn.exe", "--current-version", "1.4.12"}));
    EXPECT_TRUE(QFile::exists(QDir(_programDir.path()).filePath("updating.lock")));
    EXPECT_TRUE(spinUntil([&] { return !w.home()->statisticsLoopRunning(); }));
    qputenv("TMPDIR", oldTemp);
}

// The maker's services without a core: the screen's own work that needs no connection.
class AppOnScriptedCore : public ::testing::Test {
protected:
    AppOnScriptedCore() {
        test::trustDevelopmentCa();
        _powershell.replyAll("");
        _core.on("GET", "/api/status", test::FakeReply::json(200, R"({"state":"disconnected"})"));
        _core.on("POST", "/api/disconnect", test::FakeReply::json(200, R"({"status":"disconnected"})"));
    }

    UserFolders _user;
    test::StubPowerShell _powershell;
    test::FakeCore _core;
    QTemporaryDir _programDir;
};

TEST_F(AppOnScriptedCore, AMandatoryUpdateKeepsTheScreenCoveredUnderItsDialog) {
    test::CloudsimProcess cloud({"--offer-version", "9.9.0", "--mandatory", "--notes", "", "--update-key", kDevUpdateSeed});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    AppWindow w(optionsFor(_programDir.path(), _core.baseUrl(), cloud.baseUrl()));
    ZelkVPNApp* app = w.app();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(w.playGate());
    EXPECT_TRUE(app->gate()->heldForUpdate());
    // Both the gate and the main screen found it; one dialog shows it.
    ASSERT_TRUE(spinUntil([&] { return app->home().updates()->updateCheckDone() && openDialogs(w.root).size() == 1; }));
    test::spinFor(100ms);
    ASSERT_EQ(openDialogs(w.root).size(), 1);
    ui::FrostedDialog* dialog = openDialogs(w.root).first();
    EXPECT_EQ(dialogText(dialog), "Update available (9.9.0) | A mandatory update is required to continue.");
    EXPECT_EQ(dialogButtons(dialog), (QStringList{"Update"}));
    test::AnimationClock::instance().advance(2000ms);
    EXPECT_FALSE(app->gate()->revealed());
    EXPECT_EQ(app->gate()->mainOpacity(), 0);
    // A tap beside it does not put it off.
    test::click(ui::OverlayHost::of(app)->entries().last(), QPoint(5, 5));
    settle();
    EXPECT_EQ(openDialogs(w.root).size(), 1);
    shot(&w.window, "update_mandatory");
    checkSmallWindows(w, QStringLiteral("small_update_mandatory"));

    // No updater in the program folder: the indicator goes, the error says so, and once it has
    // been read the update is offered again over the still covered screen.
    test::click(find<QPushButton>(dialog, "updateButton"));
    ASSERT_TRUE(spinUntil(
        [&] { return openDialogs(w.root).size() == 1 && openDialogs(w.root).first()->title() == "Connection Error"; }));
    EXPECT_EQ(dialogText(openDialogs(w.root).first()), "Connection Error | Updater not found. Please reinstall the app.");
    settle();
    shot(&w.window, "update_failed");
    checkSmallWindows(w, QStringLiteral("small_update_failed"));
    test::click(openDialogs(w.root).first()->findChild<QPushButton*>());
    ASSERT_TRUE(spinUntil(
        [&] { return openDialogs(w.root).size() == 1 && openDialogs(w.root).first()->title() != "Connection Error"; }));
    EXPECT_EQ(dialogText(openDialogs(w.root).first()),
              "Update available (9.9.0) | A mandatory update is required to continue.");
    EXPECT_FALSE(w.runner.methods().contains("quitApp"));
    EXPECT_FALSE(QFile::exists(QDir(_programDir.path()).filePath("updating.lock")));
    EXPECT_EQ(app->gate()->mainOpacity(), 0);
}

TEST_F(AppOnScriptedCore, AFreshUpdateLockSaysUpdatingThenQuitsWithoutDisconnecting) {
    QFile lock(QDir(_programDir.path()).filePath("updating.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("updating");
    lock.close();
    test::FakeClock clock;
    AppOptions options = optionsFor(_programDir.path(), _core.baseUrl(), QUrl(closedHttps()));
    options.clock = &clock;
    // What the screen shows while it waits, and whether it had asked to quit by then.
    bool indicatorDuringWait = false;
    bool quitBeforeWait = true;
    std::unique_ptr<AppWindow> w;
    clock.onSleep([&](std::chrono::milliseconds d) {
        if (d != std::chrono::seconds(3) || !w) return;
        const auto dialogs = openDialogs(w->root);
        indicatorDuringWait = !dialogs.isEmpty() && dialogs.last()->title() == "Updating...";
        quitBeforeWait = w->runner.methods().contains("quitApp");
    });
    w = std::make_unique<AppWindow>(options);
    ASSERT_NE(w->app(), nullptr);
    ASSERT_TRUE(spinUntil([&] { return w->runner.methods().contains("quitApp"); }));
    EXPECT_TRUE(indicatorDuringWait);
    EXPECT_FALSE(quitBeforeWait);
    EXPECT_EQ(std::count(clock.sleeps().begin(), clock.sleeps().end(), std::chrono::milliseconds(3000)), 1);
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 0);
    EXPECT_TRUE(lock.exists());  // the updater removes it, not the app
    test::AnimationClock::instance().advance(400ms);
    shot(&w->window, "update_lock_updating");
}

TEST_F(AppOnScriptedCore, AStaleUpdateLockIsRemovedAndTheAppStarts) {
    QFile lock(QDir(_programDir.path()).filePath("updating.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    lock.write("updating");
    lock.close();
    ASSERT_TRUE(lock.open(QIODevice::ReadWrite));
    ASSERT_TRUE(lock.setFileTime(QDateTime::currentDateTime().addSecs(-601), QFileDevice::FileModificationTime));
    lock.close();
    AppWindow w(optionsFor(_programDir.path(), _core.baseUrl(), QUrl(closedHttps())));
    ASSERT_NE(w.app(), nullptr);
    ASSERT_TRUE(w.playGate());
    EXPECT_TRUE(w.app()->gate()->revealed());
    EXPECT_TRUE(spinUntil([&] { return !lock.exists(); }));
    EXPECT_TRUE(openDialogs(w.root).isEmpty());
    EXPECT_FALSE(w.runner.methods().contains("quitApp"));
}

// An update the updater could not put back (its note beside the record): the app is not handed
// to the updater again (which would end it at every start); it starts, and says once that the
// program folder needs repair, why and how.
TEST_F(AppOnScriptedCore, AnUpdateThatCouldNotBePutBackLetsTheAppStartAndSaysHowToRepair) {
    const QDir program(_programDir.path());
    QDir().mkpath(program.filePath(".zelk-rollback"));
    for (const auto& [name, text] : {std::pair{"record", QByteArray("zelk-update change record 2\ncreate\ta.dll\n")},
                                     std::pair{"rollback-failed", QByteArray("remove a.dll: Operation not permitted\n")}}) {
        QFile f(program.filePath(QStringLiteral(".zelk-rollback/") + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QFile updater(program.filePath("zelk-updater.exe"));
    ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
    updater.write("#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n");
    updater.close();
    updater.setPermissions(updater.permissions() | QFile::ExeOwner);

    AppWindow w(optionsFor(_programDir.path(), _core.baseUrl(), QUrl(closedHttps())));
    ASSERT_NE(w.app(), nullptr);
    ASSERT_TRUE(w.playGate());
    EXPECT_TRUE(w.app()->gate()->revealed());
    ASSERT_TRUE(spinUntil([&] { return openDialogs(w.root).size() == 1; }));
    auto* notice = openDialogs(w.root).first();
    EXPECT_EQ(notice->objectName(), "repairDialog");
    EXPECT_EQ(dialogText(notice),
              "Zelk VPN needs repair | An update could not be finished or undone (remove a.dll: Operation not "
              "permitted), so some of Zelk VPN's files may be missing or out of date. Close any program that may be "
              "using them, then update again from Settings (CHECK UPDATES), or install Zelk VPN again over this copy.");
    EXPECT_EQ(dialogButtons(notice), QStringList{"OK"});
    test::AnimationClock::instance().advance(400ms);
    shot(&w.window, "update_needs_repair");
    checkSmallWindows(w, QStringLiteral("small_update_needs_repair"));
    test::spinFor(200ms);
    EXPECT_FALSE(w.runner.methods().contains("quitApp"));
    EXPECT_FALSE(QFile::exists(program.filePath("started")));
    EXPECT_FALSE(QFile::exists(program.filePath("updating.lock")));
}

// The program folder is checked once at start: one that user-level processes can change is named
// on the debug output, once, before anyone turns "Start on Windows boot" on; a closed one gives no
// such line.
TEST_F(AppOnScriptedCore, AProgramFolderOthersCanChangeIsNamedOnceAtStart) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg && text.contains(QStringLiteral("Program Files"))) warnings << text;
        });
    {
        AppWindow closed(optionsFor(_programDir.path(), _core.baseUrl(), QUrl(closedHttps())));
        ASSERT_NE(closed.app(), nullptr);
        EXPECT_TRUE(closed.playGate());
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(_programDir.path()).constData(), 0777), 0);
    {
        AppWindow open(optionsFor(_programDir.path(), _core.baseUrl(), QUrl(closedHttps())));
        ASSERT_NE(open.app(), nullptr);
        EXPECT_TRUE(open.playGate());
    }
    qInstallMessageHandler(previous);
    ASSERT_EQ(warnings.size(), 1) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings.value(0).startsWith(QString::fromLatin1(kProgramFolderOpenText)))
        << warnings.value(0).toStdString();
    EXPECT_TRUE(warnings.value(0).contains(_programDir.path() + QStringLiteral(" can be written by others")))
        << warnings.value(0).toStdString();
}

}  // namespace
}  // namespace zelk::app
