// The update end to end: the update service finds a newer signed version on cloudsim and hands
// over to the real updater (its test build, with the loopback host and this build tree's
// signing key, which cloudsim signs with), which waits for the app to end, installs the package
// over the application folder and starts the new runner.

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
#include "common/encoding/encoding.h"
#include "support/zip_builder.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::run;
using test::ScopedEnv;
using test::slurp;
using test::spill;

// The updater test build's signing seed: the last 32 bytes of its PKCS#8 key in the build tree.
crypto::Ed25519Seed testSeed() {
    const QByteArray der = slurp(QStringLiteral(ZELK_UPDATER_TEST_KEY_DER));
    crypto::Ed25519Seed seed{};
    if (der.size() < 48) throw std::runtime_error("no updater test key");
    std::copy(der.end() - 32, der.end(), seed.begin());
    return seed;
}

TEST(UpdateHandover, NewerSignedVersionIsInstalledByTheRealUpdater) {
    QTemporaryDir root;
    const QDir dir(root.path());
    const QString app = dir.filePath(QStringLiteral("ZelkVPN"));
    ScopedEnv tmp("TMPDIR", dir.filePath(QStringLiteral("tmp")));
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

// The updater dies half way through the copy (here: killed while a busy file holds it up). The
// app's next start finds the record nobody holds, answers that an update is under way (so it
// ends) and hands the folder to the updater, which waits for the app to end, puts the previous
// files back and starts the old runner again.
TEST(UpdateHandover, TheNextStartPutsBackAnInstallThatEndedHalfWay) {
    QTemporaryDir root;
    const QDir dir(root.path());
    const QString app = dir.filePath(QStringLiteral("ZelkVPN"));
    ScopedEnv tmp("TMPDIR", dir.filePath(QStringLiteral("tmp")));
    QDir().mkpath(dir.filePath(QStringLiteral("tmp")));
    test::trustDevelopmentCa();

    spill(app + QStringLiteral("/zelk_vpn.exe"), "#!/bin/sh\necho old > launched.tmp && mv launched.tmp launched-old.txt\n",
          true);
    spill(app + QStringLiteral("/bin/xray.exe"), "old xray");
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZELK_UPDATER_TEST_PROGRAM), app + QStringLiteral("/zelk-updater.exe")));
    // bin/xray.exe runs while the update copies: the copy waits there.
    QFile::remove(app + QStringLiteral("/bin/xray.exe"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), app + QStringLiteral("/bin/xray.exe")));
    QProcess busy;
    busy.start(app + QStringLiteral("/bin/xray.exe"), {QStringLiteral("600")});
    ASSERT_TRUE(busy.waitForStarted());
    const auto before = folderFiles(app);

    QDir().mkpath(dir.filePath(QStringLiteral("packages")));
    updater::testing::writeZip(dir.filePath(QStringLiteral("packages/zelkvpn-win-2.0.0.zip")).toStdString(),
                               {{"a.dll", "new a"},
                                {"bin/tun2socks.exe", "new tun2socks"},
                                {"bin/xray.exe", "new xray"},
                                {"zelk_vpn.exe", "#!/bin/sh\necho new > launched-new.txt\n"}});
    test::CloudsimProcess cloudsim({QStringLiteral("--offer-version"), QStringLiteral("2.0.0"), QStringLiteral("--packages"),
                                    dir.filePath(QStringLiteral("packages")), QStringLiteral("--update-key"),
                                    QString::fromStdString(encoding::hexEncode(testSeed()))});
    ASSERT_TRUE(cloudsim.listening()) << cloudsim.errors().toStdString();

    const QString appName = QStringLiteral("zelk-e2e-app-%1.exe").arg(QCoreApplication::applicationPid());
    UpdateServiceOptions o;
    o.manifestUrl = QUrl(cloudsim.baseUrl().toString() + QStringLiteral("/updates/zelkvpn-win/update.json"));
    o.updateHost = "localhost";
    o.publicKeyBase64 = encoding::base64Encode(crypto::ed25519PublicFromSeed(testSeed()));
    o.appDir = app;
    o.tempDir = dir.filePath(QStringLiteral("tmp"));
    o.waitFor = appName;

    // The update, as the app hands it over, killed once the files before bin/xray.exe are in.
    QProcess updater;
    updater.start(app + QStringLiteral("/zelk-updater.exe"), UpdateService(o).updaterArguments(false));
    ASSERT_TRUE(updater.waitForStarted());
    ASSERT_TRUE(test::spinUntil([&] { return slurp(app + QStringLiteral("/bin/tun2socks.exe")) == "new tun2socks"; }, 60s));
    updater.kill();
    updater.waitForFinished();
    ASSERT_TRUE(QFileInfo::exists(app + QStringLiteral("/.zelk-rollback/record")));
    EXPECT_NE(folderFiles(app), before);

    // The app starts again, from the program folder.
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), app + QLatin1Char('/') + appName));
    QProcess runningApp;
    runningApp.start(app + QLatin1Char('/') + appName, {QStringLiteral("600")});
    ASSERT_TRUE(runningApp.waitForStarted());
    UpdateService nextStart(o);
    EXPECT_TRUE(run(nextStart.hasUpdateLock()));
    // While the updater waits for the app, another start also finds an update under way.
    EXPECT_TRUE(run(UpdateService(o).hasUpdateLock()));
    test::spinFor(500ms);
    EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("/launched-old.txt")));
    runningApp.kill();
    runningApp.waitForFinished();
    QFile::remove(app + QLatin1Char('/') + appName);

    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo::exists(app + QStringLiteral("/launched-old.txt")); }, 120s))
        << slurp(app + QStringLiteral("/logs/updater.log")).toStdString();
    EXPECT_EQ(folderFiles(app), before);
    EXPECT_FALSE(QFileInfo::exists(app + QStringLiteral("/.zelk-rollback")));
    EXPECT_TRUE(test::spinUntil([&] { return !QFileInfo::exists(app + QStringLiteral("/updating.lock")); }, 30s));
    const QByteArray log = slurp(app + QStringLiteral("/logs/updater.log"));
    EXPECT_TRUE(log.contains("found the record of an interrupted update")) << log.toStdString();
    EXPECT_TRUE(log.contains("rollback complete")) << log.toStdString();
    EXPECT_FALSE(run(UpdateService(o).hasUpdateLock()));
    busy.kill();
    busy.waitForFinished();
}

}  // namespace
}  // namespace zelk::app
