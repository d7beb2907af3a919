// Copies of the built zelk_vpn.exe run as real processes in a temporary folder beside a stand-in
// core: the mode by file name, one instance, the core's absence or failure, and the end of run
// on SIGTERM. The runner says on standard error when its window is shown.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>

#include "app/tests/support/qt_test.h"
#include "runner/tests/support/runner_folder.h"

namespace zelk::runner {
namespace {

using namespace std::chrono_literals;
using test::CoreKind;
using test::RunnerFolder;
using test::RunnerProcess;

const QString kMainShown = QStringLiteral("window shown: ZelkVPN 420x820");
const QString kUpdaterShown = QStringLiteral("window shown: ZelkVPN Updater 560x360");

// An updater that reports done at once and leaves a mark.
QString writeQuickUpdater(const QString& dir) {
    const QString path = QDir(dir).filePath(QStringLiteral("quick-updater.sh"));
    QFile script(path);
    script.open(QIODevice::WriteOnly);
    script.write(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/updater-ran\"\n"
        "echo 'ZELK_UPDATER_EVENT {\"type\":\"done\"}'\n");
    script.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(RunnerBlackBox, TheUpdateWindowModeByFileNameOnly) {
    struct Case {
        const char* name;
        bool updaterWindow;
    };
    const Case cases[] = {
        {"zelk_vpn.exe", false},           {"zelk-updaterui.exe", true},      {"ZELK-UPDATERUI.EXE", true},
        {"zelk-updaterui (2).exe", false}, {"zelk-updaterui.exe.old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunnerFolder folder(QString::fromLatin1(c.name));
        const QString updater = writeQuickUpdater(folder.path());
        RunnerProcess runner(folder.program(), {"--updater", updater, "--app-dir", "two words"},
                             test::runnerEnvironment(folder.runtimeDir()));
        if (c.updaterWindow) {
            // It runs the updater it was handed, starts no core, and closes after success.
            EXPECT_TRUE(runner.waitForOutput(kUpdaterShown)) << runner.output().toStdString();
            EXPECT_EQ(runner.waitForExit(), 0) << runner.output().toStdString();
            QFile ran(QDir(folder.path()).filePath("updater-ran"));
            ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
            EXPECT_EQ(ran.readAll(), "--app-dir\ntwo words\n");
            EXPECT_TRUE(folder.coreStarts().isEmpty());
        } else {
            ASSERT_TRUE(runner.waitForOutput(kMainShown)) << runner.output().toStdString();
            ASSERT_EQ(folder.coreStarts().size(), 1);
            EXPECT_FALSE(QFile::exists(QDir(folder.path()).filePath("updater-ran")));
            const qint64 core = folder.coreStarts().first().pid;
            runner.sendSigterm();
            EXPECT_EQ(runner.waitForExit(), 0);
            EXPECT_TRUE(test::waitGone(core));
        }
    }
}

TEST(RunnerBlackBox, OnAScreenAt150PercentTheMainWindowFitsItsWorkArea) {
    // 1920 x 1080 pixels at 150 % are 1280 x 720 device-independent pixels: 820 do not fit, so
    // the window is made lower, and narrower in the same proportion.
    RunnerFolder folder;
    QProcessEnvironment env = test::runnerEnvironment(folder.runtimeDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), test::offscreenPlatform(1920, 1080, 1.5));
    RunnerProcess main(folder.program(), {}, env);
    ASSERT_TRUE(main.waitForOutput(QStringLiteral("window shown: ZelkVPN "))) << main.output().toStdString();
    const QRegularExpressionMatch shown =
        QRegularExpression(QStringLiteral("window shown: ZelkVPN (\\d+)x(\\d+)")).match(main.output());
    ASSERT_TRUE(shown.hasMatch()) << main.output().toStdString();
    const int width = shown.captured(1).toInt();
    const int height = shown.captured(2).toInt();
    EXPECT_LT(height, 720);
    EXPECT_GT(height, 600);
    EXPECT_EQ(width, 420 * height / 820);
    main.sendSigterm();
    EXPECT_EQ(main.waitForExit(), 0);
}

TEST(RunnerBlackBox, UpdateWindowsRunBesideAMainInstanceAndEachOther) {
    RunnerFolder folder;
    RunnerProcess main(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    ASSERT_TRUE(main.waitForOutput(kMainShown)) << main.output().toStdString();
    // Two update windows with nothing to run: both open, neither is taken for a second start.
    const QString copy = folder.addCopy(QStringLiteral("zelk-updaterui.exe"));
    RunnerProcess first(copy, {}, test::runnerEnvironment(folder.runtimeDir()));
    RunnerProcess second(copy, {}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_TRUE(first.waitForOutput(kUpdaterShown)) << first.output().toStdString();
    EXPECT_TRUE(second.waitForOutput(kUpdaterShown)) << second.output().toStdString();
    EXPECT_EQ(folder.coreStarts().size(), 1);
    EXPECT_FALSE(main.output().contains("second start"));
    first.sendSigterm();
    second.sendSigterm();
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_EQ(second.waitForExit(), 0);
    main.sendSigterm();
    EXPECT_EQ(main.waitForExit(), 0);
}

TEST(RunnerBlackBox, ASecondStartHandsOverAndExitsZero) {
    RunnerFolder folder;
    RunnerProcess first(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    ASSERT_TRUE(first.waitForOutput(kMainShown)) << first.output().toStdString();

    RunnerProcess second(folder.program(), {"a", "b c"}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(second.output().contains("already running; asked it to show its window")) << second.output().toStdString();
    EXPECT_FALSE(second.output().contains("window shown"));
    EXPECT_TRUE(first.waitForOutput(QStringLiteral("a second start asked for the window")));
    EXPECT_EQ(folder.coreStarts().size(), 1);

    // Another folder's runner is the same instance too: one per user.
    RunnerFolder elsewhere;
    RunnerProcess third(elsewhere.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_EQ(third.waitForExit(), 0);
    EXPECT_TRUE(elsewhere.coreStarts().isEmpty());

    const qint64 core = folder.coreStarts().first().pid;
    first.sendSigterm();
    EXPECT_EQ(first.waitForExit(), 0);
    EXPECT_TRUE(test::waitGone(core));
    // The lock went with it: the next start is the instance again.
    RunnerProcess again(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_TRUE(again.waitForOutput(kMainShown)) << again.output().toStdString();
    EXPECT_EQ(folder.coreStarts().size(), 2);
}

TEST(RunnerBlackBox, AnInstanceStillStartingIsLeftAlone) {
    // The lock is held but nobody listens yet: the new start exits 0 and starts nothing.
    RunnerFolder folder;
    const QByteArray lockPath = QDir(folder.runtimeDir()).filePath("zelkvpn.lock").toLocal8Bit();
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunnerProcess runner(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_EQ(runner.waitForExit(), 0);
    EXPECT_TRUE(runner.output().contains("already running and not answering yet")) << runner.output().toStdString();
    EXPECT_TRUE(folder.coreStarts().isEmpty());
    ::close(fd);
}

TEST(RunnerBlackBox, AKilledRunnerTakesItsCoreAlongAndLeavesNoObstacle) {
    RunnerFolder folder;
    {
        RunnerProcess first(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
        ASSERT_TRUE(first.waitForOutput(kMainShown)) << first.output().toStdString();
        ASSERT_EQ(folder.coreStarts().size(), 1);
        ::kill(static_cast<pid_t>(first.pid()), SIGKILL);
        EXPECT_FALSE(first.waitForExit().has_value());
        EXPECT_TRUE(test::waitGone(folder.coreStarts().first().pid)) << "the core outlived a killed runner";
    }
    // Its lock file and socket file are still there; the next start is the instance all the same.
    EXPECT_TRUE(QFile::exists(QDir(folder.runtimeDir()).filePath("zelkvpn.sock")));
    RunnerProcess next(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    ASSERT_TRUE(next.waitForOutput(kMainShown)) << next.output().toStdString();
    RunnerProcess second(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    EXPECT_EQ(second.waitForExit(), 0);
    EXPECT_TRUE(next.waitForOutput(QStringLiteral("a second start asked for the window")));
    EXPECT_EQ(folder.coreStarts().size(), 2);
}

TEST(RunnerBlackBox, ACoreMissingOrUnstartableEndsWithOneAndNoWindow) {
    struct Case {
        CoreKind core;
        const char* text;
    };
    const Case cases[] = {
        {CoreKind::none, "ZelkVPN: Missing zelkvpn-core.exe"},
        {CoreKind::folder, "ZelkVPN: Failed to start zelkvpn-core.exe"},
        {CoreKind::notExecutable, "ZelkVPN: Failed to start zelkvpn-core.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RunnerFolder folder(QStringLiteral("zelk_vpn.exe"), c.core);
        RunnerProcess runner(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
        EXPECT_EQ(runner.waitForExit(), 1);
        EXPECT_TRUE(runner.output().contains(QString::fromLatin1(c.text))) << runner.output().toStdString();
        EXPECT_FALSE(runner.output().contains("window shown"));
        EXPECT_TRUE(folder.coreStarts().isEmpty());
        // The failed start released the single instance.
        RunnerFolder good;
        RunnerProcess next(good.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
        EXPECT_TRUE(next.waitForOutput(kMainShown)) << next.output().toStdString();
    }
}

TEST(RunnerBlackBox, TheEngineLibraryComesFromTheProgramFolderOnly) {
    // A loadable engine in the working folder, none beside the program: the error page.
    RunnerFolder folder;
    QTemporaryDir work;
    ASSERT_TRUE(QFile::copy(QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath("zelk_engine.dll"),
                            QDir(work.path()).filePath("zelk_engine.dll")));
    RunnerProcess runner(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()), work.path());
    ASSERT_TRUE(runner.waitForOutput(kMainShown)) << runner.output().toStdString();
    EXPECT_TRUE(runner.output().contains("Engine library failed to load: ")) << runner.output().toStdString();
    EXPECT_FALSE(runner.output().contains("Initializing tray"));
    runner.sendSigterm();
    EXPECT_EQ(runner.waitForExit(), 0);
}

// The offscreen platform has no notification area, as a desktop without one: the log says once
// that the icon is not there and never that it is.
TEST(RunnerBlackBox, WithoutANotificationAreaTheLogSaysTheTrayIsNotThere) {
    RunnerFolder folder;
    ASSERT_TRUE(QFile::copy(QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath("zelk_engine.dll"),
                            QDir(folder.path()).filePath("zelk_engine.dll")));
    RunnerProcess runner(folder.program(), {}, test::runnerEnvironment(folder.runtimeDir()));
    // Printed once the tray step is over and the main screen built.
    ASSERT_TRUE(runner.waitForOutput("ZelkVPN: main screen ready")) << runner.output().toStdString();
    const QString output = runner.output();
    EXPECT_EQ(output.count("Failed to initialize tray: FAILED: Failed to install tray icon"), 1) << output.toStdString();
    EXPECT_FALSE(output.contains("Tray initialized")) << output.toStdString();
    runner.sendSigterm();
    EXPECT_EQ(runner.waitForExit(), 0);
}

}  // namespace
}  // namespace zelk::runner
