// The diagnostics report line by line against the simulated Windows host, commands that hang,
// and where the report goes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/models/local_timestamp.h"
#include "app/services/diagnostics_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/support/stub_powershell.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;
using test::ScopedEnv;

QString winsim() { return QDir(QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR"))).filePath(QStringLiteral("winsim")); }

QString slurp(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

void spit(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest()
        : _api({.baseUrl = _core.baseUrl(),
                .coreDir = _noCore.path(),
                .coreProgram = test::thisProgram(),
                .requestLimit = 10s,
                .clock = &_clock}),
          _state(QDir(_hostDir.path()).filePath(QStringLiteral("host.json"))) {}

    // PowerShell, netsh and route as the simulated workstation answers them.
    ProgramCommand hostPowerShell() const {
        return {winsim(),
                {QStringLiteral("--state"), _state, QStringLiteral("--host"), QStringLiteral("workstation"),
                 QStringLiteral("--"), QStringLiteral("powershell")}};
    }

    FakeCore _core;
    QTemporaryDir _noCore;
    test::FakeClock _clock;
    CoreApiService _api;
    QTemporaryDir _hostDir;
    QString _state;
    QTemporaryDir _home;
};

TEST_F(DiagnosticsTest, ReportOnTheSimulatedHostLineByLine) {
    _core.on(
        "GET", "/api/settings",
        FakeReply::json(200, R"({"killSwitchEnabled":true,"dnsProtectionEnabled":false,"tunDns":["9.9.9.9","1.0.0.1"]})"));
    _core.on("GET", "/api/logs",
             FakeReply::json(200, R"({"logs":[{"timestamp":"2024-05-01 10:00:00","level":"info","line":"started"},)"
                                  R"({"level":"error","line":"no time"},{"timestamp":"t"}]})"));
    const ProcessOutput rule = run(runProgram(
        {winsim(),
         {QStringLiteral("--state"), _state, QStringLiteral("--host"), QStringLiteral("workstation"), QStringLiteral("--")}},
        {QStringLiteral("powershell"), QStringLiteral("-NoProfile"), QStringLiteral("-Command"),
         QStringLiteral("New-NetFirewallRule -DisplayName 'ZelkVPN - IPv6 - Block' "
                        "-Direction Outbound -Action Block")}));
    ASSERT_EQ(rule.exitCode, 0) << rule.standardOutput.toStdString();

    QTemporaryDir coreLogs;
    spit(QDir(coreLogs.path()).filePath(QStringLiteral("zelkvpn-core.log")),
         "2024/05/01 10:00:01 api/connect start id=abc\n"
         "2024/05/01 10:00:01 api/connect failed in 12ms: start xray: exec C:\\ZelkVPN\\bin\\xray.exe: Path not found\n");

    NetworkProtectionService protection(_api, hostPowerShell());
    DiagnosticsService diagnostics(_api, protection,
                                   {.powerShell = hostPowerShell(), .clock = &_clock, .coreLogFolder = coreLogs.path()});
    ScopedEnv appData("APPDATA", _home.path());

    const QString quickCheck = run(diagnostics.runQuickCheck());
    const QString file = run(
        diagnostics.exportDiagnostics({{QStringLiteral("connection_status"), QStringLiteral("Connected")},
                                       {QStringLiteral("status_history"), QStringLiteral("Connecting\nConnected")}}));
    EXPECT_EQ(
        file,
        QDir(_home.path()).filePath(QStringLiteral("ZelkVPN/diagnostics_%1.txt").arg(_clock.now().toMSecsSinceEpoch())));

    const QString expected = QStringLiteral(
                                 "ZelkVPN Diagnostics\n"
                                 "Timestamp: ") +
                             LocalTimestamp::fromDateTime(_clock.now()).toIso8601() +
                             QStringLiteral(
                                 "\n"
                                 "Context:\n"
                                 "  connection_status: Connected\n"
                                 "  status_history: Connecting\n"
                                 "Connected\n"
                                 "\n"
                                 "Protection:\n"
                                 "  kill_switch: true\n"
                                 "  dns_protection: false\n"
                                 "  dns_servers: 9.9.9.9, 1.0.0.1\n"
                                 "  ipv6_blocked: true\n"
                                 "  quic_blocked: false\n"
                                 "\n"
                                 "Quick check:\n") +
                             quickCheck +
                             QStringLiteral(
                                 "\n"
                                 "\n"
                                 "Core logs (last 200):\n"
                                 "[2024-05-01 10:00:00][info] started\n"
                                 "[][error] no time\n"
                                 "[t][] \n"
                                 "\n"
                                 "Core log file (last 200 lines): ") +
                             QDir(coreLogs.path()).filePath(QStringLiteral("zelkvpn-core.log")) +
                             QStringLiteral(
                                 "\n"
                                 "2024/05/01 10:00:01 api/connect start id=abc\n"
                                 "2024/05/01 10:00:01 api/connect failed in 12ms: start xray: exec "
                                 "C:\\ZelkVPN\\bin\\xray.exe: Path not found\n");
    const QString report = slurp(file);
    EXPECT_EQ(report.split(QLatin1Char('\n')), expected.split(QLatin1Char('\n')));
    EXPECT_EQ(QDir(QFileInfo(file).path()).entryList(QDir::Files), QStringList{QFileInfo(file).fileName()});

    // The five outputs, trimmed, one empty line apart: the host's own tables and its answer
    // for the rule list (which matches nothing here: the app's rules are not "ZelkVPN - *" yet).
    const QStringList parts = quickCheck.split(QStringLiteral("\n\n"));
    ASSERT_GE(parts.size(), 5);
    EXPECT_TRUE(parts.first().contains(QStringLiteral("InterfaceAlias"))) << parts.first().toStdString();
    EXPECT_TRUE(quickCheck.contains(QStringLiteral("IPv4 Route Table"))) << quickCheck.toStdString();
    EXPECT_TRUE(quickCheck.contains(QStringLiteral("Domain Profile Settings"))) << quickCheck.toStdString();
    EXPECT_TRUE(quickCheck.endsWith(QStringLiteral("\n\nNo rules match the specified criteria.")))
        << quickCheck.toStdString();
    EXPECT_EQ(quickCheck, quickCheck.trimmed());
}

TEST_F(DiagnosticsTest, CommandsThatHangAreEndedAndSaySo) {
    test::StubPowerShell stub;
    // "route print" prints a line, then never ends; the others answer at once, one on stderr.
    test::writeScript(QDir(stub.directory()).filePath(QStringLiteral("powershell")),
                      "#!/bin/sh\n"
                      "case \"$5\" in\n"
                      "  'route print') echo 'IPv4 Route Table'; exec sleep 600 ;;\n"
                      "  'netsh advfirewall show allprofiles') echo '  partial  '; echo '  denied  ' >&2; exit 1 ;;\n"
                      "  *) echo \"  ran: $5  \" ;;\n"
                      "esac\n");
    NetworkProtectionService protection(_api);
    DiagnosticsService diagnostics(_api, protection,
                                   {.powerShell = {QStringLiteral("powershell"), {}}, .commandLimit = 1s, .clock = &_clock});
    EXPECT_EQ(run(diagnostics.runQuickCheck()),
              QStringLiteral("ran: Get-NetIPInterface | Format-Table -AutoSize\n\n"
                             "ran: Get-DnsClientServerAddress | Format-Table -AutoSize\n\n"
                             "IPv4 Route Table\n(timed out after 1 s)\n\n"
                             "partial\ndenied\n\n"
                             "ran: netsh advfirewall firewall show rule name=\"ZelkVPN - *\""));

    // The runner itself: a killed program says so and keeps what it printed.
    const ProcessOutput out = run(runProgram({QStringLiteral("/bin/sh"), {}},
                                             {QStringLiteral("-c"), QStringLiteral("echo before; exec sleep 600")}, 1s));
    EXPECT_TRUE(out.timedOut);
    EXPECT_EQ(out.exitCode, -1);
    EXPECT_EQ(out.standardOutput, QStringLiteral("before\n"));
}

TEST_F(DiagnosticsTest, ReportFolderFromTheEnvironment) {
    test::StubPowerShell stub;
    NetworkProtectionService protection(_api);
    DiagnosticsService diagnostics(_api, protection, {.powerShell = {QStringLiteral("powershell"), {}}, .clock = &_clock});
    QTemporaryDir cwd;
    const QString oldCwd = QDir::currentPath();
    QDir::setCurrent(cwd.path());
    const QString appData = QDir(_home.path()).filePath(QStringLiteral("Roaming"));
    const QString profile = QDir(_home.path()).filePath(QStringLiteral("Profile"));
    struct Case {
        std::optional<QString> appData;
        std::optional<QString> userProfile;
        QString folder;
    };
    const Case cases[] = {
        {appData, profile, appData},
        {std::nullopt, profile, profile},
        // Empty counts as unset: it would put the folder at the root of the drive.
        {QString(), profile, profile},
        {QString(), QString(), cwd.path()},
        {std::nullopt, std::nullopt, cwd.path()},
    };
    for (const Case& c : cases) {
        ScopedEnv a("APPDATA", c.appData);
        ScopedEnv u("USERPROFILE", c.userProfile);
        const QString file = run(diagnostics.exportDiagnostics({}));
        EXPECT_EQ(QFileInfo(file).path(), c.folder + QStringLiteral("/ZelkVPN"));
        EXPECT_TRUE(slurp(file).startsWith(QStringLiteral("ZelkVPN Diagnostics\nTimestamp: ")));
        // The core is not there: default protection and no log lines, the report all the same.
        EXPECT_TRUE(
            slurp(file).contains(QStringLiteral("\n  kill_switch: false\n  dns_protection: true\n  dns_servers: \n"
                                                "  ipv6_blocked: null\n  quic_blocked: null\n")));
        // Nor its log file.
        EXPECT_TRUE(slurp(file).contains(QStringLiteral("\nCore logs (last 200):\n\nCore log file (last 200 lines): ")));
        EXPECT_TRUE(slurp(file).contains(QStringLiteral("zelkvpn-core.log\n  (not readable: ")));
    }
    QDir::setCurrent(oldCwd);
}

// The core's last 200 lines: from its log file, and from the one it replaced when the current one
// holds fewer; Windows line ends read as line ends; the folder where the core keeps them, this
// user's folder of the machine folder (a DataDir in app.json changes nothing).
TEST_F(DiagnosticsTest, TheCoreLogFilesTail) {
    test::StubPowerShell stub;
    NetworkProtectionService protection(_api);
    ScopedEnv appData("APPDATA", _home.path());
    ScopedEnv programData("PROGRAMDATA", _home.path() + QStringLiteral("/programdata"));
    const QString logs = _home.path() + QStringLiteral("/programdata/ZelkVPN/users/") + QString::number(::geteuid()) +
                         QStringLiteral("/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_TRUE(QDir().mkpath(_home.path() + QStringLiteral("/ZelkVPN/logs")));
    spit(_home.path() + QStringLiteral("/ZelkVPN/app.json"),
         QStringLiteral("{\"datadir\": \"%1\"}").arg(_home.path()).toUtf8());
    spit(_home.path() + QStringLiteral("/ZelkVPN/logs/zelkvpn-core.log"), "an earlier version's line\n");
    QByteArray old;
    for (int i = 0; i < 150; ++i) old += "old " + QByteArray::number(i) + "\r\n";
    QByteArray current;
    for (int i = 0; i < 120; ++i) current += "new " + QByteArray::number(i) + "\n";
    spit(logs + QStringLiteral("/zelkvpn-core.old.log"), old);
    spit(logs + QStringLiteral("/zelkvpn-core.log"), current);

    DiagnosticsService diagnostics(_api, protection, {.powerShell = {QStringLiteral("powershell"), {}}, .clock = &_clock});
    const QString report = slurp(run(diagnostics.exportDiagnostics({})));
    const QString heading = QStringLiteral("Core log file (last 200 lines): ") +
                            QDir::toNativeSeparators(logs + QStringLiteral("/zelkvpn-core.log")) + QLatin1Char('\n');
    ASSERT_TRUE(report.contains(heading)) << report.toStdString();
    const QStringList tail = report.mid(report.indexOf(heading) + heading.size()).split(QLatin1Char('\n'));
    ASSERT_EQ(tail.size(), 201);  // and the final line end
    EXPECT_EQ(tail.first(), QStringLiteral("old 70"));
    EXPECT_EQ(tail[79], QStringLiteral("old 149"));
    EXPECT_EQ(tail[80], QStringLiteral("new 0"));
    EXPECT_EQ(tail[199], QStringLiteral("new 119"));
    EXPECT_FALSE(report.contains(QStringLiteral("an earlier version's line")));
}

// The elevated app reads the core's logs and writes its report through no link: a log file that
// is a link to another file is not read, and a report folder that is a link is not written into.
TEST_F(DiagnosticsTest, LinksAreNeitherReadNorWrittenThrough) {
    test::StubPowerShell stub;
    NetworkProtectionService protection(_api);
    QTemporaryDir outside;
    spit(outside.filePath(QStringLiteral("secret")), "root:secret-line\n");
    const QString logs = _home.path() + QStringLiteral("/logs");
    ASSERT_TRUE(QDir().mkpath(logs));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("secret")), logs + QStringLiteral("/zelkvpn-core.log")));
    ScopedEnv appData("APPDATA", _home.path() + QStringLiteral("/appdata"));
    DiagnosticsService diagnostics(
        _api, protection, {.powerShell = {QStringLiteral("powershell"), {}}, .clock = &_clock, .coreLogFolder = logs});
    const QString report = slurp(run(diagnostics.exportDiagnostics({})));
    EXPECT_TRUE(report.contains(QStringLiteral("zelkvpn-core.log\n  (not readable: "))) << report.toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("root:secret-line")));

    ASSERT_TRUE(QDir(_home.path() + QStringLiteral("/appdata/ZelkVPN")).removeRecursively());
    ASSERT_TRUE(QFile::link(outside.path(), _home.path() + QStringLiteral("/appdata/ZelkVPN")));
    EXPECT_ANY_THROW(run(diagnostics.exportDiagnostics({})));
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::Files), QStringList{QStringLiteral("secret")});
}

TEST_F(DiagnosticsTest, NoPowerShellNoReport) {
    ScopedEnv a("APPDATA", _home.path());
    const ProgramCommand missing{QDir(_home.path()).filePath(QStringLiteral("no-such-powershell")), {}};
    NetworkProtectionService protection(_api, missing);
    DiagnosticsService diagnostics(_api, protection, {.powerShell = missing, .clock = &_clock});
    EXPECT_THROW(run(diagnostics.runQuickCheck()), ProcessStartError);
    EXPECT_THROW(run(diagnostics.exportDiagnostics({})), ProcessStartError);
    EXPECT_FALSE(QDir(_home.path()).exists(QStringLiteral("ZelkVPN")));
}

}  // namespace
}  // namespace zelk::app
