#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/models/data_error.h"
#include "app/services/network_journal.h"
#include "app/services/network_protection_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

const QStringList kPrefix{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"};

// The clean-up script exactly as it must reach PowerShell: twelve lines joined by line feeds.
const char kCleanup[] =
    "Get-NetFirewallRule -ErrorAction SilentlyContinue |\n"
    "  Where-Object { $_.DisplayName -like \"ZelkVPN*\" } |\n"
    "  Remove-NetFirewallRule -ErrorAction SilentlyContinue\n"
    "\n"
    "Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue |\n"
    "  ForEach-Object { Remove-DnsClientDohServerAddress -ServerAddress $_.ServerAddress -ErrorAction "
    "SilentlyContinue }\n"
    "\n"
    "Get-DnsClientServerAddress -AddressFamily IPv4 |\n"
    "  Where-Object { $_.InterfaceAlias -ne \"ZelkVPN\" -and $_.InterfaceAlias } |\n"
    "  ForEach-Object { Set-DnsClientServerAddress -InterfaceAlias $_.InterfaceAlias -ResetServerAddresses "
    "-ErrorAction SilentlyContinue }\n"
    "\n"
    "ipconfig /flushdns";

const char kIpv6Probe[] =
    "$r = Get-NetFirewallRule -DisplayName \"ZelkVPN - IPv6 - Block\" -ErrorAction SilentlyContinue;"
    "if ($null -ne $r) { \"1\" } else { \"0\" }";
const char kQuicProbe[] =
    "$r = Get-NetFirewallRule -DisplayName \"ZelkVPN - QUIC - Block\" -ErrorAction SilentlyContinue;"
    "if ($null -ne $r) { \"1\" } else { \"0\" }";

class NetworkProtectionTest : public ::testing::Test {
protected:
    NetworkProtectionTest()
        : _api({.baseUrl = _core.baseUrl(),
                .coreDir = _noCore.path(),
                .coreProgram = test::thisProgram(),
                .requestLimit = 30s,
                .clock = &_clock}),
          _protection(_api, platform::powerShell(), journal()) {}

    // The core's network journal in a machine folder of this test's own; none unless written.
    std::filesystem::path journal() const { return QDir(_machine.path()).filePath(kNetworkJournalFileName).toStdString(); }
    void writeJournal(const QByteArray& text) const {
        QFile f(QString::fromStdString(journal().string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(text), text.size());
    }

    FakeCore _core;
    QTemporaryDir _noCore;
    QTemporaryDir _machine;
    test::FakeClock _clock;
    CoreApiService _api;
    test::StubPowerShell _powershell;
    NetworkProtectionService _protection;
};

TEST_F(NetworkProtectionTest, RestoreRunsTheCleanupScriptExactly) {
    EXPECT_TRUE(run(_protection.restoreConnectivity()));
    const auto calls = _powershell.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], kPrefix + QStringList{kCleanup});

    _powershell.replyAll("", 1);
    EXPECT_FALSE(run(_protection.restoreConnectivity()));
}

// The kill switch's block turns the firewall profiles to blocking, which no rule removal undoes,
// and the core keeps in its journal what it holds: unless the core says it holds nothing, it is
// asked to take it all down itself before the script runs, while connected (the block stands for
// the whole connection) as while it holds.
TEST_F(NetworkProtectionTest, RestoreAsksTheCoreToDisconnectUnlessItHoldsNothing) {
    const struct {
        const char* status;
        bool disconnects;
    } cases[] = {
        {R"({"state":"disconnected","killSwitchHold":true})", true},
        {R"({"state":"failed","killSwitchHold":true})", true},
        {R"({"state":"connected"})", true},
        {R"({"state":"connecting"})", true},
        {R"({})", true},
        {R"({"state":"disconnected"})", false},
        {R"({"state":"failed"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeCore core;
        CoreApiService api({.baseUrl = core.baseUrl(),
                            .coreDir = _noCore.path(),
                            .coreProgram = test::thisProgram(),
                            .requestLimit = 30s,
                            .clock = &_clock});
        NetworkProtectionService protection(api, platform::powerShell(), journal());
        core.on("GET", "/api/status", FakeReply::json(200, c.status));
        core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        const auto before = _powershell.calls().size();
        EXPECT_TRUE(run(protection.restoreConnectivity()));
        bool disconnected = false;
        for (const auto& r : core.requests()) disconnected = disconnected || r.path() == "/api/disconnect";
        EXPECT_EQ(disconnected, c.disconnects);
        ASSERT_EQ(_powershell.calls().size(), before + 1);
        EXPECT_EQ(_powershell.calls().back(), kPrefix + QStringList{kCleanup});
    }
}

// What the core could not put back (it is gone, or its command failed) its journal still names:
// the script sets each of those profiles back, in the command the core uses, before the rest.
TEST_F(NetworkProtectionTest, RestoreSetsBackTheProfilesTheJournalStillNames) {
    _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"disconnected","killSwitchHold":true})"));
    _core.on("POST", "/api/disconnect", FakeReply::json(400, R"({"error":"set the firewall profiles"})"));
    writeJournal(R"({"held":true,"killSwitch":{"rules":true,"profiles":[)"
                 R"({"name":"Domain","enabled":"NotConfigured","defaultOutboundAction":"NotConfigured"},)"
                 R"({"name":"Public","enabled":"False","defaultOutboundAction":"Allow"}]}})");
    EXPECT_TRUE(run(_protection.restoreConnectivity()));
    const auto calls = _powershell.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        calls[0],
        kPrefix +
            QStringList{QStringLiteral("Set-NetFirewallProfile -Profile Domain -Enabled NotConfigured "
                                       "-DefaultOutboundAction NotConfigured\n"
                                       "Set-NetFirewallProfile -Profile Public -Enabled False -DefaultOutboundAction Allow\n"
                                       "\n") +
                        kCleanup});
}

TEST_F(NetworkProtectionTest, FetchStatusReadsSettingsAndProbesBothRules) {
    _core.on(
        "GET", "/api/settings",
        FakeReply::json(200, R"({"killSwitchEnabled":true,"dnsProtectionEnabled":false,"tunDns":["9.9.9.9","1.0.0.1"]})"));
    _powershell.reply(1, "1\r\n");
    _powershell.reply(2, "0\n");
    const auto status = run(_protection.fetchStatus());
    EXPECT_EQ(status, (NetworkProtectionStatus{true, false, {"9.9.9.9", "1.0.0.1"}, true, false}));
    const auto calls = _powershell.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], kPrefix + QStringList{kIpv6Probe});
    EXPECT_EQ(calls[1], kPrefix + QStringList{kQuicProbe});
}

TEST_F(NetworkProtectionTest, ProbeAnswers) {
    struct Case {
        std::string output;
        int exitCode;
        std::optional<bool> result;
    };
    const Case cases[] = {
        {"1", 0, true},         {"  1 \r\n", 0, true},    {"0\n", 0, false},           {"", 0, std::nullopt},
        {"1", 1, std::nullopt}, {"yes", 0, std::nullopt}, {"1\n0\n", 0, std::nullopt}, {"0", 255, std::nullopt},
    };
    for (const auto& c : cases) {
        _powershell.replyAll(c.output, c.exitCode);
        const auto status = run(_protection.fetchStatus());
        EXPECT_EQ(status.ipv6Blocked, c.result) << c.output << " exit " << c.exitCode;
        EXPECT_EQ(status.quicBlocked, c.result) << c.output << " exit " << c.exitCode;
    }
}

TEST_F(NetworkProtectionTest, SettingsDefaultsAndKinds) {
    struct Case {
        const char* name;
        FakeReply reply;
        bool killSwitch, dnsProtection;
        QStringList tunDns;
    };
    const Case cases[] = {
        {"core answers 500 with an error", FakeReply::json(500, R"({"error":"x"})"), false, true, {}},
        {"core not JSON", FakeReply::json(200, "oops"), false, true, {}},
        {"all null",
         FakeReply::json(200, R"({"killSwitchEnabled":null,"dnsProtectionEnabled":null,"tunDns":null})"),
         false,
         true,
         {}},
        {"empty list", FakeReply::json(200, R"({"tunDns":[]})"), false, true, {}},
        {"elements as texts", FakeReply::json(200, R"({"tunDns":["1.1.1.1",8]})"), false, true, {"1.1.1.1", "8"}},
    };
    _powershell.replyAll("0");
    for (const auto& c : cases) {
        _core.once("GET", "/api/settings", c.reply);
        const auto status = run(_protection.fetchStatus());
        EXPECT_EQ(status.killSwitchEnabled, c.killSwitch) << c.name;
        EXPECT_EQ(status.dnsProtectionEnabled, c.dnsProtection) << c.name;
        EXPECT_EQ(status.tunDnsServers, c.tunDns) << c.name;
    }
    for (const char* body : {R"({"killSwitchEnabled":"yes"})", R"({"dnsProtectionEnabled":1})", R"({"tunDns":{}})",
                             R"({"tunDns":"1.1.1.1"})"}) {
        _core.once("GET", "/api/settings", FakeReply::json(200, body));
        EXPECT_THROW(run(_protection.fetchStatus()), DataError) << body;
    }
}

TEST_F(NetworkProtectionTest, UnreachableCoreGivesTheDefaultsAndTheProbes) {
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    CoreApiService nowhere({.baseUrl = closed, .coreDir = _noCore.path(), .clock = &_clock});
    NetworkProtectionService service(nowhere);
    _powershell.reply(1, "1");
    _powershell.reply(2, "garbage");
    EXPECT_EQ(run(service.fetchStatus()), (NetworkProtectionStatus{false, true, {}, true, std::nullopt}));
}

TEST_F(NetworkProtectionTest, ApplyWritesOneSettingEachAndPassesFailuresOn) {
    _core.on("POST", "/api/settings", FakeReply::json(200, "{}"));
    EXPECT_TRUE(run(_protection.applyKillSwitch(false)));
    EXPECT_TRUE(run(_protection.applyDnsProtection(true)));
    EXPECT_TRUE(run(_protection.applyDnsServers({"8.8.4.4"})));
    const auto requests = _core.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, R"({"killSwitchEnabled":false})");
    EXPECT_EQ(requests[1].body, R"({"dnsProtectionEnabled":true})");
    EXPECT_EQ(requests[2].body, R"({"tunDns":["8.8.4.4"]})");

    _core.on("POST", "/api/settings", FakeReply::closeWithoutAnswer());
    EXPECT_THROW(run(_protection.applyKillSwitch(true)), CoreApiError);
}

TEST_F(NetworkProtectionTest, MissingPowerShellRaises) {
    QTemporaryDir empty;
    test::PathPrefix only(empty.path(), /*replace=*/true);
    EXPECT_THROW(run(_protection.restoreConnectivity()), ProcessStartError);
    EXPECT_THROW(run(_protection.fetchStatus()), ProcessStartError);
}

TEST_F(NetworkProtectionTest, LeadingArgumentsGoBeforeTheScript) {
    // A wrapper command (the way the simulated Windows host is reached) gets the PowerShell
    // command line after its own arguments.
    NetworkProtectionService wrapped(_api, {"powershell", {"--host", "sample.json", "--", "powershell"}}, journal());
    run(wrapped.restoreConnectivity());
    const auto calls = _powershell.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], QStringList({"--host", "sample.json", "--", "powershell"}) + kPrefix + QStringList{kCleanup});
}

}  // namespace
}  // namespace zelk::app
