// Handing over to the updater: the exact program, arguments and working folder with and
// without the updater window and the "--current-version" option, the copy in a folder of the
// machine folder that only root (the stand-in's administrators) can change, a swap of the user's
// temporary folder by another user meanwhile, the lock around the start, the lock's freshness,
// what ended updater runs left, and the record of an install.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/services/update_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/support/test_files.h"
#include "common/guard/program_folder.h"
#include "common/test_support/root_only.h"
#include "common/update/install_record.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::run;
using test::ScopedEnv;
using test::slurp;
using test::spill;

constexpr uid_t kOtherUser = 65534;
const char* const kRootOnly = "the stand-in's updater copy lives where only root (its administrators) may write";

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
    // The machine folder, as the core makes it: ZelkVPN in the folder PROGRAMDATA names.
    QString machine() const { return QDir(_programData.path()).filePath(QStringLiteral("ZelkVPN")); }
    // The folder the copy of the started program lies in, and that folder's own folder.
    static QString folderOf(const QString& file) { return QFileInfo(file).path(); }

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
    QTemporaryDir _programData;
    ScopedEnv _programDataEnv{"PROGRAMDATA", _programData.path()};
    test::FakeClock _clock;
};

TEST_F(UpdateLaunchTest, ArgumentsAndWorkingFolderForEachKindOfUpdater) {
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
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

        // The copy: zelk-updater-<ms>.exe in a new folder of the machine folder that only root
        // can change, as every folder above it, holding the updater's bytes; nothing of it in
        // the temporary folder.
        const QString copy = c.window ? lines[3] : lines[1];
        EXPECT_EQ(QFileInfo(copy).fileName(), QStringLiteral("zelk-updater-%1.exe").arg(_clock.now().toMSecsSinceEpoch()));
        EXPECT_EQ(folderOf(folderOf(copy)).toStdString(), machine().toStdString());
        EXPECT_TRUE(QFileInfo(folderOf(copy)).fileName().startsWith(QStringLiteral("zelk-updater-")));
        const Status adminOnly = guard::checkAdminOnlyFolder(folderOf(copy).toStdString());
        EXPECT_TRUE(adminOnly) << adminOnly.error().message();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(folderOf(copy)).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(QFile::encodeName(copy).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(slurp(copy), slurp(updater()));
        EXPECT_TRUE(QDir(_temp.path()).isEmpty());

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
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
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
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
    UpdateService service(options());
    // No updater: nothing happens at all.
    EXPECT_FALSE(run(service.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(lock()));
    EXPECT_TRUE(QDir(_temp.path()).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(machine()));

    QDir().mkpath(app());
    test::writeScript(updater(), recorder(record(), kHelpWithFlag));
    // The copy cannot be made (others may replace what holds the machine folder): the lock goes
    // again.
    const QByteArray abovePath = QFile::encodeName(_programData.path());
    ASSERT_EQ(::chmod(abovePath.constData(), 0777), 0);
    EXPECT_FALSE(run(service.launchUpdater()));
    EXPECT_FALSE(QFileInfo::exists(lock()));
    ASSERT_EQ(::chmod(abovePath.constData(), 0700), 0);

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

// The copy is made only where nobody but root can change it or put another in its place. Where
// others may write into a folder above the machine folder (without the sticky bit) nothing is
// copied or started; a machine folder another user made is never used: it is moved aside, left as
// it was, and the copy goes into the one made anew.
TEST_F(UpdateLaunchTest, NoCopyWhereOthersCouldChangeIt) {
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
    QDir().mkpath(app());
    test::writeScript(updater(), recorder(record(), kHelpWithFlag));
    const QByteArray abovePath = QFile::encodeName(_programData.path());
    {
        ASSERT_EQ(::chmod(abovePath.constData(), 0777), 0);
        UpdateService service(options());
        EXPECT_FALSE(run(service.launchUpdater()));
        EXPECT_FALSE(QFileInfo::exists(lock()));
        test::spinFor(100ms);
        EXPECT_FALSE(QFileInfo::exists(record()));
        EXPECT_TRUE(QDir(_temp.path()).isEmpty());
        ASSERT_EQ(::chmod(abovePath.constData(), 0700), 0);
    }

    QDir().mkpath(machine());
    const QByteArray machinePath = QFile::encodeName(machine());
    ASSERT_EQ(::chown(machinePath.constData(), kOtherUser, kOtherUser), 0);
    spill(QDir(machine()).filePath(QStringLiteral("planted")), "theirs");
    UpdateService service(options());
    EXPECT_TRUE(run(service.launchUpdater()));
    EXPECT_EQ(folderOf(folderOf(started().value(1))).toStdString(), machine().toStdString());
    struct stat made {};
    ASSERT_EQ(::stat(machinePath.constData(), &made), 0);
    EXPECT_EQ(made.st_uid, 0u);
    EXPECT_FALSE(QFileInfo::exists(QDir(machine()).filePath(QStringLiteral("planted"))));
    const QStringList aside = QDir(_programData.path()).entryList({QStringLiteral("ZelkVPN.aside-*")}, QDir::Dirs);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_TRUE(QFileInfo::exists(QDir(_programData.path()).filePath(aside.first() + QStringLiteral("/planted"))));
}

// Between the copy and its start the user's own process (uid 65534, whose temporary folder it
// is, as %TEMP% is the user's) moves away everything it can reach and puts a program of its own
// under the copy's name: in every folder of its temporary folder, and in the copy's folder. The
// updater's own copy is started all the same.
TEST_F(UpdateLaunchTest, AUserSwappingItsTemporaryFolderMeanwhileStartsNothingOfItsOwn) {
    ZELK_SKIP_UNLESS_ROOT("to act as another user (65534)");
    // The user's temporary folder, and a folder of the user's for its own notes.
    const QByteArray userTemp = QFile::encodeName(_temp.path());
    ASSERT_EQ(::chown(userTemp.constData(), kOtherUser, kOtherUser), 0);
    QTemporaryDir tools;
    ASSERT_EQ(::chmod(QFile::encodeName(tools.path()).constData(), 0755), 0);
    const QString notes = QDir(tools.path()).filePath(QStringLiteral("notes"));
    QDir().mkpath(notes);
    ASSERT_EQ(::chown(QFile::encodeName(notes).constData(), kOtherUser, kOtherUser), 0);
    const QString evilRan = QDir(_app.path()).filePath(QStringLiteral("evil-ran"));
    const QString evil = QDir(tools.path()).filePath(QStringLiteral("evil.exe"));
    test::writeScript(evil, "#!/bin/sh\necho evil > '" + QFile::encodeName(evilRan) + "'\n");
    const QByteArray copyName = "zelk-updater-" + QByteArray::number(_clock.now().toMSecsSinceEpoch()) + ".exe";
    // Run as the user: $1 the temporary folder, then the copies root told it of.
    const QString attack = QDir(tools.path()).filePath(QStringLiteral("attack.sh"));
    test::writeScript(attack, "#!/bin/sh\nt=$1; shift\nlog='" + QFile::encodeName(notes) +
                                  "/log'\n"
                                  "swap() { mv \"$1\" \"$1.gone\" 2>>\"$log\" && mkdir \"$1\" && cp '" +
                                  QFile::encodeName(evil) + "' \"$1/" + copyName +
                                  "\" && echo \"swapped $1\" >> \"$log\" || echo \"refused $1\" >> \"$log\"; }\n"
                                  "for d in \"$t\"/*; do [ -e \"$d\" ] && swap \"$d\"; done\n"
                                  "for f in \"$@\"; do swap \"$(dirname \"$f\")\"; done\n"
                                  "echo done >> \"$log\"\n");
    for (const QString& f : {evil, attack}) ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0755), 0);
    // The original updater: its "--help" runs once the copy is made and before it is started;
    // that is when the user strikes.
    QDir().mkpath(app());
    const QByteArray r = QFile::encodeName(record());
    test::writeScript(updater(),
                      "#!/bin/sh\nif [ \"$1\" = --help ]; then\n"
                      "  /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh '" +
                          QFile::encodeName(attack) + "' '" + userTemp + "' '" + QFile::encodeName(machine()) +
                          "'/*/zelk-updater-*.exe\n"
                          "  exit 0\nfi\n"
                          "{ pwd; printf '%s\\n' \"$0\" \"$@\"; } > '" +
                          r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n");

    UpdateServiceOptions o = options();
    ScopedEnv tmpdir("TMPDIR", _temp.path());
    UpdateService service(o);
    ASSERT_TRUE(run(service.launchUpdater()));
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(record()) || QFileInfo::exists(evilRan); }, 60s));
    test::spinFor(200ms);
    const QByteArray log = slurp(notes + QStringLiteral("/log"));
    EXPECT_TRUE(log.endsWith("done\n")) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(evilRan)) << log.toStdString();
    const QStringList lines = started();
    ASSERT_GE(lines.size(), 2);
    const QString copy = lines[1];
    EXPECT_EQ(folderOf(folderOf(copy)).toStdString(), machine().toStdString());
    EXPECT_EQ(slurp(copy), slurp(updater()));
    // The user reached the copy's folder and could not move it.
    EXPECT_TRUE(log.contains("refused " + QFile::encodeName(folderOf(copy)) + "\n")) << log.toStdString();
    EXPECT_FALSE(log.contains("swapped " + QFile::encodeName(machine()))) << log.toStdString();
}

// What ended updater runs left: the temporary folders of runs that were killed (in the
// temporary folder the updater is started with) go at every start, except one a running update
// holds; the copies of the updater in the machine folder go once no update is under way.
TEST_F(UpdateLaunchTest, TheStartClearsWhatEndedUpdaterRunsLeft) {
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
    QDir().mkpath(app());
    const QString work = QDir(_temp.path()).filePath(QStringLiteral("zelk-updater"));
    const QString killed = work + QStringLiteral("/zelk-update-4242");
    const QString running = work + QStringLiteral("/zelk-update-77");
    const QString oldCopy = machine() + QStringLiteral("/zelk-updater-00112233aabbccdd");
    const QString other = machine() + QStringLiteral("/users");
    struct Case {
        const char* name;
        bool freshLock;
    };
    for (const Case c : {Case{"no update under way", false}, Case{"an update under way", true}}) {
        SCOPED_TRACE(c.name);
        spill(killed + QStringLiteral("/update.zip"), QByteArray(100000, 'z'));
        spill(killed + QStringLiteral("/payload/bin/xray.exe"), "unpacked");
        spill(running + QStringLiteral("/update.zip"), "downloading");
        ASSERT_EQ(::chmod(QFile::encodeName(work).constData(), 0700), 0);
        spill(oldCopy + QStringLiteral("/zelk-updater-1700000000000.exe"), "an old copy");
        spill(other + QStringLiteral("/0/settings.json"), "{}");
        for (const QString& f : {machine(), oldCopy}) ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0700), 0);
        if (c.freshLock) {
            spill(lock(), "updating");
        } else {
            QFile::remove(lock());
        }
        // The running update holds its folder (as RunFolder does: flock on the open folder).
        const int held = ::open(QFile::encodeName(running).constData(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

        UpdateService service(options());
        EXPECT_EQ(run(service.hasUpdateLock()), c.freshLock);
        ::close(held);
        EXPECT_FALSE(QFileInfo::exists(killed));
        EXPECT_EQ(slurp(running + QStringLiteral("/update.zip")), "downloading");
        EXPECT_EQ(QFileInfo::exists(oldCopy), c.freshLock);
        EXPECT_EQ(slurp(other + QStringLiteral("/0/settings.json")), "{}");
    }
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
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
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
