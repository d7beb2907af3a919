// The host windows of both modes, the app's entry in the main window, the update window with a
// stand-in updater and with the real one, and the runner's start and end in this process with a
// stand-in core: quitApp, the error page's "Exit" and a second start. Screenshots of both
// windows go to build/artifacts/screens/.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/main/app_main.h"
#include "app/screens/start/splash_gate.h"
#include "app/services/tray_manager.h"
#include "app/tests/support/qt_test.h"
#include "runner/host_window.h"
#include "runner/runner.h"
#include "runner/tests/support/headless_tray.h"
#include "runner/tests/support/runner_folder.h"
#include "runner/tests/support/screens.h"
#include "runner/updater_view.h"

namespace zelk::runner {
namespace {

using namespace std::chrono_literals;
using app::MethodCall;
using app::MethodResult;
using app::test::spinUntil;

QString binDir() { return qEnvironmentVariable("ZELK_BIN_DIR"); }

std::unique_ptr<HostWindow> makeWindow(RunMode mode, std::shared_ptr<app::MethodChannel>* appEnd = nullptr,
                                       test::HeadlessTray** tray = nullptr) {
    auto [runnerEnd, app] = app::MethodChannel::makePair(QString::fromLatin1(app::kTrayChannelName));
    if (appEnd != nullptr) *appEnd = app;
    auto backend = std::make_unique<test::HeadlessTray>();
    if (tray != nullptr) *tray = backend.get();
    auto window = std::make_unique<HostWindow>(windowShapeFor(mode), runnerEnd, std::move(backend));
    window->setQuitOnClose(windowShapeFor(mode).quitOnClose);
    return window;
}

TEST(HostWindows, MainHidesOnCloseUpdateWindowQuits) {
    auto main = makeWindow(RunMode::main);
    bool mainClosed = false;
    QObject::connect(main.get(), &HostWindow::closedForGood, [&] { mainClosed = true; });
    main->show();
    EXPECT_EQ(main->windowTitle(), "ZelkVPN");
    EXPECT_EQ(main->size(), QSize(420, 820));
    EXPECT_EQ(main->minimumSize(), main->maximumSize()) << "the main window must not resize";
    const Qt::WindowFlags flags = main->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(main->close() == false);
    EXPECT_FALSE(main->isVisible());
    app::test::spinFor(20ms);
    EXPECT_FALSE(mainClosed);

    auto updater = makeWindow(RunMode::updaterWindow);
    bool updaterClosed = false;
    QObject::connect(updater.get(), &HostWindow::closedForGood, [&] { updaterClosed = true; });
    updater->show();
    EXPECT_EQ(updater->windowTitle(), "ZelkVPN Updater");
    EXPECT_EQ(updater->size(), QSize(560, 360));
    EXPECT_TRUE(updater->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(updater->close());
    EXPECT_TRUE(updaterClosed);
}

// Records the presses that reach it.
class PressRecorder : public QWidget {
public:
    QList<QPoint> presses;

protected:
    void mousePressEvent(QMouseEvent* e) override { presses << e->position().toPoint(); }
};

TEST(HostWindows, TheUpdateWindowsTopBandMovesItInsteadOfReachingTheView) {
    auto window = makeWindow(RunMode::updaterWindow);
    auto recorder = std::make_unique<PressRecorder>();
    PressRecorder* view = recorder.get();
    window->setContent(std::move(recorder));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(560 - 72, 30));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(10, 60));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(560 - 71, 30));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(10, 61));
    EXPECT_EQ(view->presses, (QList<QPoint>{{560 - 71, 30}, {10, 61}}));

    // The main window has no such band.
    auto main = makeWindow(RunMode::main);
    auto mainRecorder = std::make_unique<PressRecorder>();
    PressRecorder* mainView = mainRecorder.get();
    main->setContent(std::move(mainRecorder));
    main->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(main.get()));
    QTest::mousePress(mainView, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(mainView->presses.size(), 1);
}

bool shownChild(QWidget* root, const char* name) {
    auto* w = root->findChild<QWidget*>(QString::fromLatin1(name));
    return w != nullptr && w->isVisible();
}

// The app with nothing outside it: no core or maker's service answers, and its program folder
// is an empty one (so it starts no core either).
app::AppOptions isolatedApp(const QTemporaryDir& programDir) {
    app::AppOptions o;
    const auto closed = [] { return app::test::closedLoopbackPort(); };
    o.coreUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closed()));
    o.probeHost = QStringLiteral("127.0.0.1");
    o.probePort = closed();
    o.programDir = programDir.path();
    o.apiBaseUrl = QUrl(QStringLiteral("https://localhost:%1").arg(closed()));
    o.updateBaseUrl = QUrl(QStringLiteral("https://localhost:%1").arg(closed()));
    o.publicAddressBaseUrl = QUrl(QStringLiteral("https://localhost:%1").arg(closed()));
    return o;
}

TEST(AppEntry, ALoadedEngineInitializesTheTrayAndShowsTheApp) {
    std::shared_ptr<app::MethodChannel> appEnd;
    test::HeadlessTray* tray = nullptr;
    auto window = makeWindow(RunMode::main, &appEnd, &tray);
    const app::EngineFfiService engine(binDir());
    ASSERT_TRUE(engine.isLoaded());
    QTemporaryDir programDir;
    window->setContent(app::appMain(appEnd, engine, isolatedApp(programDir)));
    window->show();
    ASSERT_TRUE(spinUntil([&] { return window->findChild<QWidget*>("zelkVpnApp") != nullptr; }));
    EXPECT_EQ(tray->adds(), 1);
    EXPECT_TRUE(tray->shown());
    // The start gate plays, then the main screen shows.
    auto* gate = window->findChild<app::SplashGate*>();
    ASSERT_NE(gate, nullptr);
    ASSERT_TRUE(spinUntil([&] { return gate->revealed() && gate->mainOpacity() == 1.0; }));
    EXPECT_TRUE(shownChild(window.get(), "homeScreen"));
    test::shot(*window, QStringLiteral("runner_main_window"));

    // The main screen answers the tray's "Quit": a disconnect, then "quitApp".
    bool closed = false;
    QObject::connect(window.get(), &HostWindow::closedForGood, [&] { closed = true; });
    ASSERT_TRUE(tray->choose(kTrayQuit));
    EXPECT_TRUE(spinUntil([&] { return closed; }));
}

TEST(AppEntry, AnUnusableEngineShowsTheErrorPageAndSendsNothing) {
    std::shared_ptr<app::MethodChannel> appEnd;
    test::HeadlessTray* tray = nullptr;
    auto window = makeWindow(RunMode::main, &appEnd, &tray);
    QTemporaryDir empty;
    const app::EngineFfiService engine(empty.path());
    window->setContent(app::appMain(appEnd, engine, isolatedApp(empty)));
    window->show();
    ASSERT_TRUE(window->findChild<QWidget*>("errorScreen") != nullptr);
    app::test::spinFor(50ms);
    EXPECT_EQ(tray->adds(), 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    test::shot(*window, QStringLiteral("runner_main_window_error"));
}

// A stand-in updater: writes its pid and arguments, prints events, waits for a "go" file, then
// reports done.
QString writeStandInUpdater(const QString& dir) {
    const QString path = QDir(dir).filePath(QStringLiteral("stand-in-updater.sh"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write(
        "#!/bin/sh\n"
        "dir=$(dirname \"$0\")\n"
        "echo $$ > \"$dir/updater.pid\"\n"
        "printf '%s\\n' \"$@\" > \"$dir/updater.args\"\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"status\",\"status\":\"Closing Zelk VPN\",\"detail\":\"Waiting for the app to exit\"}'\n"
        "echo 'not an event'\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"status\",\"status\":\"Downloading update\",\"detail\":\"Starting download\"}'\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"progress\",\"downloaded\":13107200,\"total\":41943040,\"speed\":1258291}'\n"
        "while [ ! -e \"$dir/go\" ]; do sleep 0.05; done\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"status\",\"status\":\"Installing update\",\"detail\":\"Applying changes\"}'\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"done\"}'\n");
    script.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString labelText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label != nullptr ? label->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

TEST(UpdateWindow, FollowsTheUpdaterAndClosesAfterSuccess) {
    QTemporaryDir dir;
    const QString updater = writeStandInUpdater(dir.path());
    auto window = makeWindow(RunMode::updaterWindow);
    auto view = std::make_unique<UpdaterView>(
        QStringList{"--updater", updater, "--app-dir", "C:\\Program Files\\ZelkVPN", "--launch", "zelk_vpn.exe"},
        UpdaterViewOptions{.closeDelay = 0ms});
    UpdaterView* v = view.get();
    window->setContent(std::move(view));
    bool closed = false;
    QObject::connect(window.get(), &HostWindow::closedForGood, [&] { closed = true; });
    window->show();

    ASSERT_TRUE(spinUntil([&] { return !labelText(*window, "amount").isEmpty(); }, 20s));
    EXPECT_EQ(labelText(*window, "status"), "Downloading update");
    // The step's first words give way to how far the download is.
    EXPECT_EQ(labelText(*window, "detail"), "31% downloaded");
    EXPECT_EQ(labelText(*window, "amount"), "12.5 MB of 40.0 MB  \u2022  1.2 MB/s");
    EXPECT_EQ(v->state(), UpdaterView::State::running);
    test::shot(*window, QStringLiteral("runner_update_window_downloading"));

    QFile args(QDir(dir.path()).filePath("updater.args"));
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    EXPECT_EQ(args.readAll(), "--app-dir\nC:\\Program Files\\ZelkVPN\n--launch\nzelk_vpn.exe\n");

    QFile(QDir(dir.path()).filePath("go")).open(QIODevice::WriteOnly);
    ASSERT_TRUE(spinUntil([&] { return closed; }, 20s));
    EXPECT_EQ(v->state(), UpdaterView::State::succeeded);
    EXPECT_EQ(labelText(*window, "status"), "Update installed");
}

TEST(UpdateWindow, ShowsWhyTheRealUpdaterRefusedAndStaysOpen) {
    auto window = makeWindow(RunMode::updaterWindow);
    auto view = std::make_unique<UpdaterView>(QStringList{"--updater", QDir(binDir()).filePath("zelk-updater.exe")});
    UpdaterView* v = view.get();
    window->setContent(std::move(view));
    bool closed = false;
    QObject::connect(window.get(), &HostWindow::closedForGood, [&] { closed = true; });
    window->show();
    ASSERT_TRUE(spinUntil([&] { return v->state() == UpdaterView::State::failed; }, 20s));
    EXPECT_EQ(labelText(*window, "status"), "Update failed");
    // What the refusal means, not the updater's own words (those go to its log).
    EXPECT_EQ(labelText(*window, "error"),
              "This update was started without the details it needs. Check for updates again in ZelkVPN.");
    test::shot(*window, QStringLiteral("runner_update_window_failed"));
    app::test::spinFor(50ms);
    EXPECT_FALSE(closed);
    // The close box in the top right corner ends it.
    auto* closeBox = window->findChild<QPushButton*>("closeButton");
    ASSERT_NE(closeBox, nullptr);
    closeBox->click();
    EXPECT_TRUE(closed);
}

// An updater that prints the given events and ends with the code.
QString writeScriptedUpdater(const QString& dir, const QStringList& events, int exitCode) {
    const QString path = QDir(dir).filePath(QStringLiteral("scripted-updater.sh"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\n");
    for (const QString& e : events) script.write("printf '%s\\n' 'ZELK_UPDATER_EVENT " + e.toUtf8() + "'\n");
    script.write("exit " + QByteArray::number(exitCode) + "\n");
    script.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

QString statusLine(const char* status, const char* detail) {
    return QStringLiteral(R"({"type":"status","status":"%1","detail":"%2"})")
        .arg(QLatin1String(status), QLatin1String(detail));
}

// What the window says when the updater put the previous version back: after a failed copy, when
// only part of it could be put back, and after a run that restored an update that had ended half
// way (then launched the app, or went on to install the update afresh).
TEST(UpdateWindow, SaysWhenThePreviousVersionWasRestored) {
    const QString applying = statusLine("Installing update", "Applying changes");
    const QString rollingBack = statusLine("Rolling back update", "Restoring the previous version");
    const QString restored = statusLine("Update rolled back", "The previous version was restored");
    const QString interrupted = statusLine("Rolling back update", "Restoring the files of an interrupted update");
    const QString error = QStringLiteral(R"({"type":"error","message":"copy: open C:\\ZelkVPN\\bin: Access is denied."})");
    const QString done = QStringLiteral(R"({"type":"done"})");
    struct Case {
        const char* shot;
        QStringList events;
        int exitCode;
        UpdaterView::State state;
        const char* status;
        const char* detail;
    };
    const Case cases[] = {
        {"runner_update_window_rolled_back",
         {applying, rollingBack, restored, error},
         1,
         UpdaterView::State::failed,
         "Update failed",
         "The previous version was restored. You can close this window."},
        {"runner_update_window_rollback_incomplete",
         {applying, rollingBack, statusLine("Rollback incomplete", "The rest is put back when Zelk VPN starts again"),
          error},
         1,
         UpdaterView::State::failed,
         "Update failed",
         "Some files could not be put back yet: ZelkVPN restores them when it starts again. You can close this window."},
        {"runner_update_window_restored",
         {statusLine("Closing Zelk VPN", "Waiting for the app to exit"), interrupted, restored,
          statusLine("Finishing up", "Launching Zelk VPN"), done},
         0,
         UpdaterView::State::succeeded,
         "Previous version restored",
         "ZelkVPN is starting again"},
        {"",
         {interrupted, restored, applying, done},
         0,
         UpdaterView::State::succeeded,
         "Update installed",
         "ZelkVPN is starting again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + std::string(" ") + c.shot);
        QTemporaryDir dir;
        const QString updater = writeScriptedUpdater(dir.path(), c.events, c.exitCode);
        auto window = makeWindow(RunMode::updaterWindow);
        auto view = std::make_unique<UpdaterView>(QStringList{"--updater", updater},
                                                  UpdaterViewOptions{.closeDelay = std::chrono::hours(1)});
        UpdaterView* v = view.get();
        window->setContent(std::move(view));
        window->show();
        ASSERT_TRUE(spinUntil([&] { return v->state() == c.state; }, 20s));
        EXPECT_EQ(labelText(*window, "status"), c.status);
        EXPECT_EQ(labelText(*window, "detail"), c.detail);
        // A full bar says an update went in; after a failure or a restore there is none.
        auto* bar = window->findChild<QProgressBar*>("progress");
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->isVisible(), c.status == std::string("Update installed"));
        if (c.state == UpdaterView::State::failed) {
            EXPECT_EQ(labelText(*window, "error"),
                      "The new files could not be put in place. Close any program that uses the ZelkVPN folder and try "
                      "again.");
        }
        if (*c.shot) {
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
            test::shot(*window, QString::fromLatin1(c.shot));
        }
    }
}

TEST(UpdateWindow, NothingToRunAndAProgramThatCannotStart) {
    UpdaterView none(QStringList{});
    EXPECT_EQ(none.state(), UpdaterView::State::nothingToRun);
    EXPECT_EQ(labelText(none, "status"), "No update to install");
    UpdaterView alone(QStringList{"--updater"});
    EXPECT_EQ(alone.state(), UpdaterView::State::nothingToRun);

    QTemporaryDir dir;
    UpdaterView missing(QStringList{"--updater", QDir(dir.path()).filePath("zelk-updater-1.exe")});
    ASSERT_TRUE(spinUntil([&] { return missing.state() == UpdaterView::State::failed; }));
    EXPECT_EQ(labelText(missing, "error"),
              "The updater could not be started. Please reinstall ZelkVPN if this keeps happening.");
}

TEST(UpdateWindow, ClosingItLeavesARunningUpdateRunning) {
    QTemporaryDir dir;
    const QString updater = writeStandInUpdater(dir.path());
    auto window = makeWindow(RunMode::updaterWindow);
    window->setContent(std::make_unique<UpdaterView>(QStringList{"--updater", updater}));
    window->show();
    QFile pidFile(QDir(dir.path()).filePath("updater.pid"));
    ASSERT_TRUE(spinUntil([&] { return pidFile.exists() && pidFile.size() > 0; }, 20s));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    window->close();
    window.reset();
    app::test::spinFor(100ms);
    EXPECT_FALSE(test::processGone(pid)) << "closing the window ended the update";
    QFile(QDir(dir.path()).filePath("go")).open(QIODevice::WriteOnly);
    EXPECT_TRUE(spinUntil([&] { return test::processGone(pid); }, 20s));
}

// The runner in this process, beside a stand-in core in a folder of its own.
struct InProcessRunner {
    explicit InProcessRunner(test::RunnerFolder& folder, HostedApp hosted = {}) {
        RunnerSettings s;
        s.modulePath = folder.program().toStdString();
        // An app that records what the runner tells it.
        HostedApp recording = [this](std::shared_ptr<app::MethodChannel> end) {
            appEnd = end;
            appEnd->setMethodCallHandler([this](const MethodCall& call) {
                toApp << call.method;
                return MethodResult::success();
            });
            return std::make_unique<QWidget>();
        };
        s.hostedApp = hosted ? std::move(hosted) : std::move(recording);
        s.trayBackend = [] { return std::make_unique<test::HeadlessTray>(); };
        s.runtimeDir = folder.runtimeDir();
        s.coreUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(app::test::closedLoopbackPort()));
        runner = std::make_unique<Runner>(std::move(s));
    }

    std::unique_ptr<Runner> runner;
    std::shared_ptr<app::MethodChannel> appEnd;
    QStringList toApp;
};

TEST(RunnerInProcess, QuitAppEndsTheLoopAndTheCore) {
    test::RunnerFolder folder;
    InProcessRunner r(folder);
    ASSERT_FALSE(r.runner->start().has_value());
    ASSERT_TRUE(spinUntil([&] { return folder.coreStarts().size() == 1; }));
    const test::CoreStart core = folder.coreStarts().first();
    EXPECT_EQ(core.arguments, 0);
    EXPECT_EQ(QDir(core.workDir).canonicalPath(), QDir(folder.path()).canonicalPath());
    EXPECT_TRUE(r.runner->window()->isVisible());

    r.appEnd->send(QStringLiteral("quitApp"));
    const int code = QApplication::exec();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(test::processGone(core.pid)) << "the core ended before the runner's end of run";
    EXPECT_EQ(r.runner->finish(code), 0);
    EXPECT_TRUE(test::waitGone(core.pid));
    EXPECT_EQ(r.runner->window(), nullptr);
}

TEST(RunnerInProcess, TheErrorPagesExitLeavesTheLoopWithOneAndEndsTheCore) {
    test::RunnerFolder folder;
    QTemporaryDir noEngine;
    const app::EngineFfiService engine(noEngine.path());
    InProcessRunner r(folder, [&engine, &noEngine](std::shared_ptr<app::MethodChannel> end) {
        return app::appMain(end, engine, isolatedApp(noEngine));
    });
    ASSERT_FALSE(r.runner->start().has_value());
    ASSERT_TRUE(spinUntil([&] { return folder.coreStarts().size() == 1; }));
    const qint64 core = folder.coreStarts().first().pid;
    auto* exit = r.runner->window()->findChild<QPushButton*>("exitButton");
    ASSERT_NE(exit, nullptr);
    QMetaObject::invokeMethod(exit, &QPushButton::click, Qt::QueuedConnection);
    const int code = QApplication::exec();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(r.runner->finish(code), 1);
    EXPECT_TRUE(test::waitGone(core));
}

TEST(RunnerInProcess, ASecondStartShowsTheHiddenWindowAndStartsNoCore) {
    test::RunnerFolder folder;
    InProcessRunner r(folder);
    ASSERT_FALSE(r.runner->start().has_value());
    ASSERT_TRUE(spinUntil([&] { return folder.coreStarts().size() == 1; }));
    r.runner->window()->close();
    ASSERT_FALSE(r.runner->window()->isVisible());

    // The built runner, started again from the same folder.
    test::RunnerProcess second(folder.program(), {"--minimized"}, test::runnerEnvironment(folder.runtimeDir()));
    ASSERT_TRUE(spinUntil([&] { return !second.running(); }, 30s));
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(second.output().contains("already running; asked it to show its window")) << second.output().toStdString();
    ASSERT_TRUE(spinUntil([&] { return r.runner->window()->isVisible(); }));
    EXPECT_EQ(folder.coreStarts().size(), 1);
    app::test::spinFor(30ms);
    EXPECT_TRUE(r.toApp.isEmpty()) << "the app was told: " << r.toApp.join(',').toStdString();
    r.runner->finish(0);
}

}  // namespace
}  // namespace zelk::runner
