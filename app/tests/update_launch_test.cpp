// Handing over to the updater: the exact program, arguments and working folder with and
// without the updater window and the "--current-version" option, the private folder of the
// copy, the lock around the start, the lock's freshness, and the record of an install.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/services/update_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/support/test_files.h"
#include "common/update/install_record.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::run;
using test::slurp;
using test::spill;

// A stand-in program that writes its working folder, its own path and its arguments, one per
// line, to `record` (renamed into place, so a reader never sees half of it). "--help" prints
// `help` on standard error, after `helpDelay` seconds, and counts the runs.
QByteArray recorder(const QString& record, const QByteArray& help = {}, int helpDelay = 0) {
    const QByteArray r = QFile::encodeName(record);
    return "#!/bin/sh\n"
           "if [ \"$1\" = --help ]; then echo x >> '" +
           r + ".help'; sleep " + QByteArray::number(helpDelay) + "; printf '%s' '" + help +
           "' >&2; exit 0; fi\n"
           "{ pwd; printf '%s\\n' \"$0\" \"$@\"; } > '" +
           r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n";
}

const char kHelpWithFlag[] = "Usage of zelk-updater:\n  -current-version string\n    \tcurrent app version\n";
const char kHelpWithoutFlag[] = "Usage of zelk-updater:\n  -manifest string\n";

class UpdateLaunchTest : public ::testing::Test {
protected:
    QString app() const { return QDir(_app.path()).filePath(QStringLiteral("ZelkVPN app")); }
    QString updater() const { return QDir(app()).filePath(QStringLiteral("zelk-updater.exe")); }
    QString window() const { return QDir(app()).filePath(QStringLiteral("updater-ui/zelk-updaterui.exe")); }
    QString lock() const { return QDir(app()).filePath(QStringLiteral("updating.lock")); }
    QString record() const { return QDir(_app.path()).filePath(QStringLiteral("started.txt")); }

    UpdateServiceOptions options() {
        UpdateServiceOptions o;
        o.manifestUrl = QUrl(QStringLiteral("https://localhost:9443/updates/zelkvpn-win/update.json"));
        o.updateHost = "localhost";
        o.appDir = app();
        o.tempDir = _temp.path();
        o.clock = &_clock;
        return o;
    }

    // What the started program wrote, once it has.
    QStringList started() const {
        EXPECT_TRUE(test::spinUntil([&] { return QFileInfo::exists(record()); }, 60s));
        QStringList lines = QString::fromUtf8(slurp(record())).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        return lines;
    }

    QTemporaryDir _app;
    QTemporaryDir _temp;
    test::FakeClock _clock;
};

TEST_F(UpdateLaunchTest, ArgumentsAndWorkingFolderForEachKindOfUpdater) {
    struct Case {
        bool window;
        const char* help;
        bool currentVersion;
    };
    const Case cases[] = {{false, kHelpWithFlag, true},
                          {false, kHelpWithoutFlag, false},
                          {true, kHelpWithFlag, true},
                          {true, kHelpWithoutFlag, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window ? "window, " : "no window, ") + c.help);
        QDir(app()).removeRecursively();
        QFile::remove(record());
        QDir().mkpath(app());
        test::writeScript(updater(), recorder(record(), c.help));
        if (c.window) {
            QDir().mkpath(QFileInfo(window()).path());
            test::writeScript(window(), recorder(record()));
        }

        UpdateService service(options());
        ASSERT_TRUE(run(service.launchUpdater()));
        EXPECT_EQ(slurp(lock()), "updating");
        struct stat lockStat {};
        ASSERT_EQ(::stat(QFile::encodeName(lock()).constData(), &lockStat), 0);
        EXPECT_EQ(lockStat.st_mode & 0777, 0600u);
        const QStringList lines = started();
        ASSERT_GE(lines.size(), 2);

        QStringList expected{QStringLiteral("--manifest"),
                             QStringLiteral("https://localhost:9443/updates/zelkvpn-win/update.json?t=%1")
                                 .arg(_clock.now().toMSecsSinceEpoch()),
                             QStringLiteral("--app-dir"),
                             app(),
                             QStringLiteral("--wait-for"),
                             QStringLiteral("zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe"),
                             QStringLiteral("--launch"),
                             QStringLiteral("zelk_vpn.exe")};
        if (c.currentVersion) expected << QStringLiteral("--current-version") << QStringLiteral("1.4.12");

        // The copy: zelk-updater-<ms>.exe in a new folder of the temporary folder that only
        // this user can write, holding the updater's bytes.
        const QString copy = c.window ? lines[3] : lines[1];
        EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("zelk-updater-%1.exe").arg(_clock.now().toMSecsSinceEpoch()));
        EXPECT_EQ(QFileInfo(QFileInfo(copy).path()).path(), _temp.path());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(copy).path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(slurp(copy), slurp(updater()));

        if (c.window) {
            EXPECT_EQ(lines[0], QFileInfo(window()).path());
            EXPECT_EQ(lines[1], window());
            EXPECT_EQ(lines.mid(2), QStringList({QStringLiteral("--updater"), copy}) + expected);
        } else {
            EXPECT_EQ(lines[0], app());
            EXPECT_EQ(lines.mid(2), expected);
        }
    }
}

TEST_F(UpdateLaunchTest, HelpProbeIsAskedOnceAndBounded) {
    QDir().mkpath(app());
    test::writeScript(updater(), recorder(record(), kHelpWithFlag));
    UpdateService service(options());
    ASSERT_TRUE(run(service.launchUpdater()));
    EXPECT_TRUE(started().contains(QStringLiteral("--current-version")));
    QFile::remove(record());
    ASSERT_TRUE(run(service.launchUpdater()));
    EXPECT_TRUE(started().contains(QStringLiteral("--current-version")));
    EXPECT_EQ(slurp(record() + ".help"), "x\n");

    // An updater whose "--help" never ends is not waited for beyond the limit, and is taken as
    // one that does not know the option.
    QFile::remove(record());
    test::writeScript(updater(), recorder(record(), kHelpWithFlag, 600));
    UpdateServiceOptions o = options();
    o.helpLimit = 1s;
    UpdateService slow(o);
    ASSERT_TRUE(run(slow.launchUpdater()));
    EXPECT_FALSE(started().contains(QStringLiteral("--current-version")));
}

TEST_F(UpdateLaunchTest, FailuresLeaveNoLock) {
    UpdateService service(options());
    // No updater: nothing happens at all.
    EXPECT_FALSE(run(service.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(lock()));
    EXPECT_TRUE(QDir(_temp.path()).isEmpty());

    QDir().mkpath(app());
    test::writeScript(updater(), recorder(record(), kHelpWithFlag));
    // The copy cannot be made: the lock goes again.
    UpdateServiceOptions noTemp = options();
    noTemp.tempDir = QDir(_temp.path()).filePath(QStringLiteral("missing"));
    UpdateService cannotCopy(noTemp);
    EXPECT_FALSE(run(cannotCopy.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(lock()));

    // The start fails (an updater window that is not a program): the lock goes again.
    spill(window(), "not a program");
    EXPECT_FALSE(run(service.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(lock()));

    // The lock cannot be written: nothing is copied or started.
    QFile::remove(window());
    QDir().mkpath(lock());
    EXPECT_FALSE(run(service.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(record()));
}

TEST_F(UpdateLaunchTest, LockIsFreshForSixHundredSecondsEitherWay) {
    QDir().mkpath(app());
    struct Case {
        qint64 ageSeconds;  // negative: dated ahead of now
        bool fresh;
    };
    const Case cases[] = {{0, true},   {599, true},  {600, true},   {601, false},         {86400, false},
                          {-30, true}, {-600, true}, {-601, false}, {-86400 * 365, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ageSeconds);
        spill(lock(), "updating");
        QFile f(lock());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(_clock.now().addSecs(-c.ageSeconds), QFileDevice::FileModificationTime));
        f.close();
        UpdateService service(options());
        EXPECT_EQ(run(service.hasUpdateLock()), c.fresh);
        // A stale lock is deleted on the way; a fresh one is kept.
        EXPECT_EQ(QFileInfo::exists(lock()), c.fresh);
    }
    UpdateService service(options());
    EXPECT_FALSE(run(service.hasUpdateLock()));
}

// The record of an install: one a running update holds means an update is under way (nothing is
// started); one that nobody holds, or a record folder whose clean-up was cut short, is handed to
// the updater without a manifest, so it only finishes the install's undoing and starts the app
// again; without an updater to hand it to, the start goes on.
TEST_F(UpdateLaunchTest, AnInstallRecordIsAnUpdateUnderWay) {
    QDir().mkpath(app() + QStringLiteral("/.zelk-rollback"));
    const std::filesystem::path recordPath = update::installRecordPath(app().toStdString());
    {
        auto folder = update::Folder::open(recordPath.parent_path(), update::FolderAccess::write);
        ASSERT_TRUE(folder) << folder.error().message();
        auto held = update::createInstallRecord(*folder, "zelk-update change record 2\n");
        ASSERT_TRUE(held) << held.error().message();
        test::writeScript(updater(), recorder(record()));
        EXPECT_TRUE(run(UpdateService(options()).hasUpdateLock()));
        test::spinFor(100ms);
        EXPECT_FALSE(QFileInfo::exists(record()));
        EXPECT_FALSE(QFileInfo::exists(lock()));
    }
    // Left behind by an updater that ended half way.
    ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(recordPath.string())));
    UpdateService service(options());
    EXPECT_TRUE(run(service.hasUpdateLock()));
    EXPECT_EQ(slurp(lock()), "updating");
    const QStringList lines = started();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines.mid(2), service.restoreArguments());
    EXPECT_EQ(service.restoreArguments(),
              QStringList({QStringLiteral("--app-dir"), app(), QStringLiteral("--wait-for"),
                           QStringLiteral("zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe"),
                           QStringLiteral("--launch"), QStringLiteral("zelk_vpn.exe")}));
    EXPECT_TRUE(service.repairMessage().isEmpty());

    // Only the kept files of an install whose record went: the clean-up is handed over too.
    QFile::remove(lock());
    QFile::remove(record());
    QFile::remove(QString::fromStdString(recordPath.string()));
    spill(app() + QStringLiteral("/.zelk-rollback/files/bin/xray.exe"), "old xray");
    EXPECT_TRUE(run(UpdateService(options()).hasUpdateLock()));
    EXPECT_EQ(started().mid(2), service.restoreArguments());

    QFile::remove(lock());
    QFile::remove(updater());
    EXPECT_FALSE(run(UpdateService(options()).hasUpdateLock()));
    EXPECT_FALSE(QFileInfo::exists(lock()));
}

// An install the updater could not put back (its note beside the record) is not handed over
// again: the app starts, and its message says the folder needs repair, why and how. A note
// without a record (a clean-up that could not finish) leaves the new program in place: nothing
// to say.
TEST_F(UpdateLaunchTest, AnInstallThatCouldNotBePutBackLetsTheAppStart) {
    QDir().mkpath(app());
    test::writeScript(updater(), recorder(record()));
    spill(app() + QStringLiteral("/.zelk-rollback/record"), "zelk-update change record 2\ncreate\ta.dll\n");
    spill(app() + QStringLiteral("/.zelk-rollback/rollback-failed"),
          "remove /opt/zelk/bin/a.dll: Operation not permitted\nsecond line\n");
    UpdateService service(options());
    EXPECT_FALSE(run(service.hasUpdateLock()));
    EXPECT_EQ(service.repairMessage(),
              "An update could not be finished or undone (remove /opt/zelk/bin/a.dll: Operation not permitted), so some "
              "of Zelk VPN's files may be missing or out of date. Close any program that may be using them, then "
              "update again from Settings (CHECK UPDATES), or install Zelk VPN again over this copy.");
    test::spinFor(100ms);
    EXPECT_FALSE(QFileInfo::exists(record()));
    EXPECT_FALSE(QFileInfo::exists(lock()));

    QFile::remove(app() + QStringLiteral("/.zelk-rollback/record"));
    EXPECT_FALSE(run(service.hasUpdateLock()));
    EXPECT_TRUE(service.repairMessage().isEmpty());
    test::spinFor(100ms);
    EXPECT_FALSE(QFileInfo::exists(record()));
}

}  // namespace
}  // namespace zelk::app
