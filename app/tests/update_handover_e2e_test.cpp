// The update end to end: the update service finds a newer signed version on cloudsim and hands
// over to the real updater (its test build, with the loopback host and this build tree's
// signing key, which cloudsim signs with), which waits for the app to end, installs the package
// over the application folder and starts the new runner. The copy it starts lies in the machine
// folder, which only root (the stand-in's administrators) may change.

#include <gtest/gtest.h>

#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "app/services/update_service.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/support/test_files.h"
#include "common/crypto/crypto.h"
#include "common/test_support/root_only.h"
#include "common/encoding/encoding.h"
#include "support/child_process.h"
#include "support/zip_builder.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::run;
using test::ScopedEnv;
using test::slurp;
using test::spill;
using updater::testing::haveStrace;

// The updater test build's signing seed: the last 32 bytes of its PKCS#8 key in the build tree.
crypto::Ed25519Seed testSeed() {
    const QByteArray der = slurp(QStringLiteral(ZELK_UPDATER_TEST_KEY_DER));
    crypto::Ed25519Seed seed{};
    if (der.size() < 48) throw std::runtime_error("no updater test key");
    std::copy(der.end() - 32, der.end(), seed.begin());
    return seed;
}

const char* const kRootOnly = "the stand-in's updater copy lives where only root (its administrators) may write";

TEST(UpdateHandover, NewerSignedVersionIsInstalledByTheRealUpdater) {
    ZELK_SKIP_UNLESS_ROOT(kRootOnly);
    QTemporaryDir root;
    const QDir dir(root.path());
    const QString app = dir.filePath(QStringLiteral("ZelkVPN"));
    ScopedEnv tmp("TMPDIR", dir.filePath(QStringLiteral("tmp")));
    ScopedEnv programData("PROGRAMDATA", dir.filePath(QStringLiteral("programdata")));
    QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
    // The app and the updater it starts trust cloudsim's development CA.
    test::trustDevelopmentCa();

    // The installed app: the runner, a proxy program, the updater.
    spill(app + QStringLiteral("/zelk_vpn.exe"), "#!/bin/sh\necho old runner\n", true);
    spill(app + QStringLiteral("/bin/xray.exe"), "old xray");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_UPDATER_TEST_PROGRAM), app + QStringLiteral("/zelk-updater.exe")));

    // The offer: version 2.0.0 with a new runner (which marks its start) and a new proxy program.
    QDir().mkpath(dir.filePath(QStringLiteral("packages")));
    updater::testing::writeZip(dir.filePath(QStringLiteral("packages/zelkvpn-win-2.0.0.zip")).toStdString(),
                               {{"zelk_vpn.exe", "#!/bin/sh\necho started > launched.tmp && mv launched.tmp launched.txt\n"},
                                {"bin/xray.exe", "new xray"}});
    const crypto::Ed25519Seed seed = testSeed();
    const QString requestsLog = dir.filePath(QStringLiteral("requests.log"));
    test::CloudsimProcess cloudsim({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--notes"),
                                    QStringLiteral("Faster connects"), QStringLiteral("--packages"),
                                    dir.filePath(QStringLiteral("packages")), QStringLiteral("--update-key"),
                                    QString::fromStdString(encoding::hexEncode(seed)), QStringLiteral("--requests-log"),
                                    requestsLog});
    ASSERT_TRUE(cloudsim.listening()) << cloudsim.errors().toStdString();

    // The running app, as the updater sees it: a program of a name nothing else here runs, in
    // the application folder, which ends once the hand-over is done (the app quits after it).
    const QString appName = QStringLiteral("zelk-e2e-app-%1.exe").arg(QCoreApplication::applicationPid());
    const QString running = app + QLatin1Char('/') + appName;
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), running));
    QProcess runningApp;
    runningApp.start(running, {QStringLiteral("600")});
    ASSERT_TRUE(runningApp.waitForStarted());

    UpdateServiceOptions o;
    o.manifestUrl = QUrl(cloudsim.baseUrl().toString() + QStringLiteral("/updates/zelkvpn-win/update.json"));
    o.updateHost = "localhost";
    o.publicKeyBase64 = encoding::base64Encode(crypto::ed25519PublicFromSeed(seed));
    o.appDir = app;
    o.tempDir = dir.filePath(QStringLiteral("tmp"));
    o.waitFor = appName;
    UpdateService service(o);

    const std::optional<UpdateInfo> offer = run(service.checkForUpdate());
    ASSERT_TRUE(offer) << service.lastError().value_or(QString()).toStdString();
    EXPECT_EQ(*offer, (UpdateInfo{"2.0.0", "Faster connects", false}));

    ASSERT_TRUE(run(service.launchUpdater()));
    EXPECT_EQ(slurp(app + QStringLiteral("/updating.lock")), "updating");
    // The updater waits while the app still runs; then the app quits.
    test::spinFor(1s);
    EXPECT_EQ(slurp(app + QStringLiteral("/bin/xray.exe")), "old xray");
    runningApp.kill();
    runningApp.waitForFinished();

    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(app + QStringLiteral("/launched.txt")); }, 120s))
        << slurp(app + QStringLiteral("/logs/updater.log")).toStdString();
    EXPECT_EQ(slurp(app + QStringLiteral("/launched.txt")), "started\n");
    EXPECT_EQ(slurp(app + QStringLiteral("/bin/xray.exe")), "new xray");
    EXPECT_TRUE(test::spinUntil([&] { return !QFileInfo::exists(app + QStringLiteral("/updating.lock")); }, 30s));
    EXPECT_TRUE(slurp(app + QStringLiteral("/logs/updater.log")).contains("update complete"));

    // Both fetched the manifest and its signature, each with a fresh "t"; only the updater
    // fetched the package.
    int manifests = 0, signatures = 0, packages = 0;
    for (const QByteArray& line : slurp(requestsLog).split('\n')) {
        if (line.startsWith("GET /updates/zelkvpn-win/update.json?t=") && line.endsWith(" 200")) ++manifests;
        if (line.startsWith("GET /updates/zelkvpn-win/update.json.sig?t=") && line.endsWith(" 200")) ++signatures;
        if (line == "GET /updates/zelkvpn-win/zelkvpn-win-2.0.0.zip 200") ++packages;
    }
    EXPECT_EQ(manifests, 2);
    EXPECT_EQ(signatures, 2);
    EXPECT_EQ(packages, 1);
}

// An updater run killed while it downloads the package (its temporary folder made, no record
// yet) leaves that folder behind; the app's next start removes it.
TEST(UpdateHandover, AKilledRunLeavesNoTemporaryFolderAfterTheNextStart) {
    QTemporaryDir root;
    const QDir dir(root.path());
    const QString app = dir.filePath(QStringLiteral("ZelkVPN"));
    const QString tmp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    ScopedEnv tmpEnv("TMPDIR", tmp);
    ScopedEnv programData("PROGRAMDATA", dir.filePath(QStringLiteral("programdata")));
    test::trustDevelopmentCa();
    spill(app + QStringLiteral("/zelk_vpn.exe"), "#!/bin/sh\necho old runner\n", true);
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_UPDATER_TEST_PROGRAM), app + QStringLiteral("/zelk-updater.exe")));
    QDir().mkpath(dir.filePath(QStringLiteral("packages")));
    updater::testing::writeZip(dir.filePath(QStringLiteral("packages/zelkvpn-win-2.0.0.zip")).toStdString(),
                               {{"zelk_vpn.exe", "#!/bin/sh\necho new runner\n"}});
    const QString requestsLog = dir.filePath(QStringLiteral("requests.log"));
    const crypto::Ed25519Seed seed = testSeed();
    test::CloudsimProcess cloudsim({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--packages"),
                                    dir.filePath(QStringLiteral("packages")), QStringLiteral("--update-key"),
                                    QString::fromStdString(encoding::hexEncode(seed)), QStringLiteral("--stall"),
                                    QStringLiteral("/updates/zelkvpn-win/zelkvpn-win-2.0.0.zip"),
                                    QStringLiteral("--requests-log"), requestsLog});
    ASSERT_TRUE(cloudsim.listening()) << cloudsim.errors().toStdString();
    UpdateServiceOptions o;
    o.manifestUrl = QUrl(cloudsim.baseUrl().toString() + QStringLiteral("/updates/zelkvpn-win/update.json"));
    o.updateHost = "localhost";
    o.publicKeyBase64 = encoding::base64Encode(crypto::ed25519PublicFromSeed(seed));
    o.appDir = app;
    o.tempDir = tmp;
    o.waitFor = QStringLiteral("zelk-e2e-none-%1.exe").arg(QCoreApplication::applicationPid());

    // The run, as the app hands it over, killed once its package request hangs.
    QProcess updater;
    updater.start(app + QStringLiteral("/zelk-updater.exe"), UpdateService(o).updaterArguments(false));
    ASSERT_TRUE(updater.waitForStarted());
    ASSERT_TRUE(test::spinUntil(
        [&] { return slurp(requestsLog).contains("GET /updates/zelkvpn-win/zelkvpn-win-2.0.0.zip stalled"); }, 120s))
        << slurp(app + QStringLiteral("/logs/updater.log")).toStdString();
    updater.kill();
    ASSERT_TRUE(updater.waitForFinished(60'000));
    const QString work = tmp + QStringLiteral("/zelk-updater");
    ASSERT_EQ(QDir(work).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("/.zelk-rollback")));

    // The next start: nothing under way, and nothing of the killed run left.
    EXPECT_FALSE(run(UpdateService(o).hasUpdateLock()));
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_EQ(slurp(app + QStringLiteral("/zelk_vpn.exe")), "#!/bin/sh\necho old runner\n");
}

// The files below the folder and their bytes, without the run's own lock and log and what the
// started programs leave.
std::map<QString, QByteArray> folderFiles(const QString& folder) {
    std::map<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(folder).relativeFilePath(it.next());
        if (rel == QLatin1String("updating.lock") || rel.startsWith(QLatin1String("logs/")) ||
            rel.startsWith(QLatin1String("launched"))) {
            continue;
        }
        out[rel] = slurp(it.filePath());
    }
    return out;
}

// An install that the updater began and did not end: the updater killed (under strace, at the
// entry of its third rename: bin/tun2socks.exe is in, bin/xray.exe moved to the kept files and
// its new copy not yet in its place), as a crash or a power cut would end it.
class HalfWayInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ZELK_SKIP_UNLESS_ROOT(kRootOnly);
        if (!haveStrace()) GTEST_SKIP() << "strace is not installed or may not trace here";
        QDir().mkpath(_dir.filePath(QStringLiteral("tmp")));
        test::trustDevelopmentCa();
        spill(_app + QStringLiteral("/zelk_vpn.exe"),
              "#!/bin/sh\necho old > launched.tmp && mv launched.tmp launched-old.txt\n", true);
        spill(_app + QStringLiteral("/bin/xray.exe"), "old xray");
        ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_UPDATER_TEST_PROGRAM), _app + QStringLiteral("/zelk-updater.exe")));
        _before = folderFiles(_app);

        QDir().mkpath(_dir.filePath(QStringLiteral("packages")));
        updater::testing::writeZip(
            _dir.filePath(QStringLiteral("packages/zelkvpn-win-2.0.0.zip")).toStdString(),
            {{"a.dll", "new a"},
             {"bin/tun2socks.exe", "new tun2socks"},
             {"bin/xray.exe", "new xray"},
             {"zelk_vpn.exe", "#!/bin/sh\necho new > launched.tmp && mv launched.tmp launched-new.txt\n"}});
        _cloudsim = std::make_unique<test::CloudsimProcess>(
            QStringList{QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--packages"),
                        _dir.filePath(QStringLiteral("packages")), QStringLiteral("--update-key"),
                        QString::fromStdString(encoding::hexEncode(testSeed()))});
        ASSERT_TRUE(_cloudsim->listening()) << _cloudsim->errors().toStdString();
        _o.manifestUrl = QUrl(_cloudsim->baseUrl().toString() + QStringLiteral("/updates/zelkvpn-win/update.json"));
        _o.updateHost = "localhost";
        _o.publicKeyBase64 = encoding::base64Encode(crypto::ed25519PublicFromSeed(testSeed()));
        _o.appDir = _app;
        _o.tempDir = _dir.filePath(QStringLiteral("tmp"));
        _o.waitFor = _appName;

        // The update, as the app hands it over, killed half way.
        QProcess updater;
        QStringList args{QStringLiteral("-qq"),
                         QStringLiteral("-o"),
                         QStringLiteral("/dev/null"),
                         QStringLiteral("-e"),
                         QStringLiteral("trace=renameat"),
                         QStringLiteral("-e"),
                         QStringLiteral("inject=renameat:signal=SIGKILL:when=3"),
                         _app + QStringLiteral("/zelk-updater.exe")};
        args += UpdateService(_o).updaterArguments(false);
        updater.start(QStringLiteral("/usr/bin/strace"), args);
        ASSERT_TRUE(updater.waitForFinished(120'000));
        ASSERT_EQ(slurp(_app + QStringLiteral("/bin/tun2socks.exe")), "new tun2socks");
        ASSERT_TRUE(QFileInfo::exists(_app + QStringLiteral("/.zelk-rollback/record")));
        EXPECT_NE(folderFiles(_app), _before);
    }

    // The app, started again from the program folder: a program of a name nothing else here runs,
    // which the updater waits for.
    void startApp() {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), _app + QLatin1Char('/') + _appName));
        _runningApp.start(_app + QLatin1Char('/') + _appName, {QStringLiteral("600")});
        ASSERT_TRUE(_runningApp.waitForStarted());
    }
    // It quits, as it does after handing the folder over.
    void quitApp() {
        _runningApp.kill();
        _runningApp.waitForFinished();
        QFile::remove(_app + QLatin1Char('/') + _appName);
    }
    // The updater has ended: it removes the lock last.
    void waitForTheUpdater() {
        EXPECT_TRUE(test::spinUntil([&] { return !QFileInfo::exists(_app + QStringLiteral("/updating.lock")); }, 120s))
            << slurp(_app + QStringLiteral("/logs/updater.log")).toStdString();
    }

    QTemporaryDir _root;
    const QDir _dir{_root.path()};
    const QString _app = _dir.filePath(QStringLiteral("ZelkVPN"));
    ScopedEnv _tmp{"TMPDIR", _dir.filePath(QStringLiteral("tmp"))};
    ScopedEnv _programData{"PROGRAMDATA", _dir.filePath(QStringLiteral("programdata"))};
    const QString _appName = QStringLiteral("zelk-e2e-app-%1.exe").arg(QCoreApplication::applicationPid());
    std::map<QString, QByteArray> _before;
    std::unique_ptr<test::CloudsimProcess> _cloudsim;
    UpdateServiceOptions _o;
    QProcess _runningApp;
};

// The app's next start finds the record nobody holds, answers that an update is under way (so it
// ends) and hands the folder to the updater, which waits for the app to end, puts the previous
// files back and starts the old runner again.
TEST_F(HalfWayInstall, TheNextStartPutsItBack) {
    startApp();
    UpdateService nextStart(_o);
    EXPECT_TRUE(run(nextStart.hasUpdateLock()));
    // While the updater waits for the app, another start also finds an update under way.
    EXPECT_TRUE(run(UpdateService(_o).hasUpdateLock()));
    test::spinFor(500ms);
    EXPECT_FALSE(QFileInfo::exists(_app + QStringLiteral("/launched-old.txt")));
    quitApp();

    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(_app + QStringLiteral("/launched-old.txt")); }, 120s))
        << slurp(_app + QStringLiteral("/logs/updater.log")).toStdString();
    EXPECT_EQ(folderFiles(_app), _before);
    EXPECT_FALSE(QFileInfo::exists(_app + QStringLiteral("/.zelk-rollback")));
    waitForTheUpdater();
    const QByteArray log = slurp(_app + QStringLiteral("/logs/updater.log"));
    EXPECT_TRUE(log.contains("found the record of an interrupted update")) << log.toStdString();
    EXPECT_TRUE(log.contains("rollback complete")) << log.toStdString();
    EXPECT_FALSE(run(UpdateService(_o).hasUpdateLock()));
    // The killed run's temporary folder went with the updater's next run.
    EXPECT_TRUE(QDir(_dir.filePath(QStringLiteral("tmp/zelk-updater"))).isEmpty() ||
                !QFileInfo::exists(_dir.filePath(QStringLiteral("tmp/zelk-updater"))));
}

// Putting it back cannot finish (bin/ lets files be made in it but none renamed or deleted, as a
// folder with the read-only attribute on Windows): the updater leaves a note, and the app's next
// start is not handed over again (that would end the app at every start). It starts and says the
// folder needs repair and how; the next update tries again, and once it can, installs.
TEST_F(HalfWayInstall, OneThatCannotBePutBackLeavesAnAppThatStarts) {
    auto chattr = [&](const char* flag) {
        return QProcess::execute(QStringLiteral("/usr/bin/chattr"), {QString::fromLatin1(flag), _app + "/bin"}) == 0;
    };
    if (!chattr("+a")) GTEST_SKIP() << "chattr +a is not allowed here";
    struct Unstick {
        std::function<bool(const char*)> chattr;
        ~Unstick() { chattr("-a"); }
    } unstick{chattr};

    startApp();
    EXPECT_TRUE(run(UpdateService(_o).hasUpdateLock()));
    quitApp();
    waitForTheUpdater();
    const QByteArray log = slurp(_app + QStringLiteral("/logs/updater.log"));
    EXPECT_TRUE(log.contains("rollback incomplete: remove ")) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(_app + QStringLiteral("/launched-old.txt")));

    // The next start: the app runs, and says why and how.
    UpdateService nextStart(_o);
    EXPECT_FALSE(run(nextStart.hasUpdateLock()));
    const QString repair = nextStart.repairMessage();
    EXPECT_TRUE(repair.startsWith(QStringLiteral("An update could not be finished or undone (remove ") + _app +
                                  QStringLiteral("/bin/")))
        << repair.toStdString();
    EXPECT_TRUE(repair.contains(QStringLiteral("install Zelk VPN again")));
    test::spinFor(500ms);
    EXPECT_FALSE(QFileInfo::exists(_app + QStringLiteral("/updating.lock")));

    // Once the folder lets it, the next update puts the old files back and installs.
    ASSERT_TRUE(chattr("-a"));
    UpdateService update(_o);
    ASSERT_TRUE(run(update.checkForUpdate()));
    ASSERT_TRUE(run(update.launchUpdater()));
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(_app + QStringLiteral("/launched-new.txt")); }, 120s))
        << slurp(_app + QStringLiteral("/logs/updater.log")).toStdString();
    waitForTheUpdater();
    EXPECT_EQ(slurp(_app + QStringLiteral("/bin/xray.exe")), "new xray");
    EXPECT_FALSE(QFileInfo::exists(_app + QStringLiteral("/.zelk-rollback")));
    EXPECT_TRUE(UpdateService(_o).repairMessage().isEmpty());
}

}  // namespace
}  // namespace zelk::app
