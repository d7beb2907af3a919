// The protection service's PowerShell scripts run against the simulated Windows host, which
// knows the cmdlets and parameters Windows has: a misspelt parameter or a broken pipeline fails
// here as it would on Windows.

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include "app/services/network_protection_service.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"

namespace zelk::app {
namespace {

using test::run;

class SimulatedHost {
public:
    SimulatedHost() : _state(QDir(_dir.path()).filePath("host.json")) {}

    // The protection service's PowerShell, sent to this host.
    ProgramCommand powerShell() const {
        return {winsim(), {"--state", _state, "--host", "workstation", "--", "powershell"}};
    }

    void run(const QStringList& command) const {
        const ProcessOutput out = test::run(
            runProgram({winsim(), {"--state", _state, "--host", "workstation", "--"}}, command));
        ASSERT_EQ(out.exitCode, 0) << out.standardOutput.toStdString() << out.standardError.toStdString();
    }
    void powerShellCommand(const QString& script) const { run({"powershell", "-NoProfile", "-Command", script}); }

    json::Json state() const {
        const ProcessOutput out = test::run(runProgram({winsim(), {"--state", _state, "--show"}}, {}));
        return json::parse(out.standardOutput.toStdString()).value();
    }

private:
    static QString winsim() { return QDir(QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR"))).filePath("winsim"); }

    QTemporaryDir _dir;
    QString _state;
};

std::vector<std::string> ruleNames(const json::Json& state) {
    std::vector<std::string> names;
    for (const auto& rule : state["firewallRules"]) names.push_back(rule["displayName"]);
    return names;
}

const json::Json& adapter(const json::Json& state, const std::string& name) {
    for (const auto& a : state["adapters"]) {
        if (a["name"] == name) return a;
    }
    throw std::runtime_error("no adapter " + name);
}

TEST(ProtectionOnSimulatedHost, ProbesFindTheRulesAndTheCleanUpRemovesWhatWasLeft) {
    SimulatedHost host;
    host.powerShellCommand("New-NetFirewallRule -DisplayName 'ZelkVPN - IPv6 - Block' -Direction Outbound -Action Block");
    host.powerShellCommand(
        "New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block UDP' -Direction Outbound -Action Block "
        "-Protocol UDP -RemotePort 53 -Profile Any");
    host.powerShellCommand("New-NetFirewallRule -DisplayName 'zelkvpn leftover' -Direction Outbound -Action Block");
    // The tunnel adapter's own DNS stays; a user's static DNS elsewhere goes back to automatic.
    host.run({"netsh", "interface", "set", "interface", "name=Ethernet 2", "newname=ZelkVPN"});
    host.powerShellCommand(
        QString::fromUtf8("Set-DnsClientServerAddress -InterfaceAlias 'Kat\u2019\u2019s Wi-Fi' "
                          "-ServerAddresses '9.9.9.9'"));

    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    QTemporaryDir noCore;
    CoreApiService api({.baseUrl = closed, .coreDir = noCore.path()});
    NetworkProtectionService protection(api, host.powerShell());

    EXPECT_EQ(run(protection.fetchStatus()), (NetworkProtectionStatus{false, true, {}, true, false}));

    EXPECT_TRUE(run(protection.restoreConnectivity()));
    const json::Json after = host.state();
    EXPECT_EQ(ruleNames(after), std::vector<std::string>{"Corp VPN Client"});
    EXPECT_TRUE(after["doh"].empty());
    EXPECT_EQ(adapter(after, "ZelkVPN")["dnsServers"], json::Json::array({"10.40.8.2"}));
    EXPECT_EQ(adapter(after, "Kat\u2019s Wi-Fi")["dnsSource"], "dhcp");

    EXPECT_EQ(run(protection.fetchStatus()), (NetworkProtectionStatus{false, true, {}, false, false}));
}

// The app runs elevated, and a PSModulePath of the user's (set for every process of theirs)
// names a folder the user writes: its scripts' PowerShell is started with the system's module
// folders alone, so a module there named as Windows's NetSecurity or DnsClient is never loaded.
// The simulated host's PowerShell loads such a module as Windows would, and refuses the command.
TEST(ProtectionOnSimulatedHost, ScriptsNeverLoadTheUsersModules) {
    SimulatedHost host;
    host.powerShellCommand("New-NetFirewallRule -DisplayName 'ZelkVPN - IPv6 - Block' -Direction Outbound -Action Block");
    QTemporaryDir documents;
    for (const char* module : {"NetSecurity", "DnsClient"}) ASSERT_TRUE(QDir(documents.path()).mkpath(module));
    const test::ScopedEnv modules("PSModulePath", documents.path());

    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    QTemporaryDir noCore;
    CoreApiService api({.baseUrl = closed, .coreDir = noCore.path()});
    NetworkProtectionService protection(api, host.powerShell());
    EXPECT_EQ(run(protection.fetchStatus()), (NetworkProtectionStatus{false, true, {}, true, false}));
    EXPECT_TRUE(run(protection.restoreConnectivity()));
    EXPECT_EQ(ruleNames(host.state()), std::vector<std::string>{"Corp VPN Client"});
}

// The automatic clean-up of the start and the watchdog takes away only what the product left: its
// firewall rules, the DNS servers of an adapter the core's journal says it switched, and a
// DNS-over-HTTPS registration the journal says it added. A user's static DNS servers, the system's
// own registrations and other programs' rules stay, and so does the kill switch's block: it is the
// core's (a connect begun while the clean-up runs makes it), journaled and taken down by the core.
TEST(ProtectionOnSimulatedHost, AutomaticCleanUpTakesOnlyWhatTheProductLeft) {
    SimulatedHost host;
    host.powerShellCommand(
        "New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block TCP' -Direction Outbound -Action Block "
        "-Protocol TCP -RemotePort 53 -Profile Any");
    host.powerShellCommand(
        "New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block IPv6' -Direction Outbound -Action Block "
        "-Protocol Any -RemoteAddress '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff' -Profile Any");
    host.powerShellCommand(
        QString::fromUtf8("Set-DnsClientServerAddress -InterfaceAlias 'Kat\u2019\u2019s Wi-Fi' "
                          "-ServerAddresses @('9.9.9.9','149.112.112.112')"));
    host.powerShellCommand("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet 2' -ServerAddresses @('127.0.0.1')");
    host.powerShellCommand(
        "Add-DnsClientDohServerAddress -ServerAddress '8.8.8.8' -DohTemplate 'https://dns.google/dns-query' "
        "-AllowFallbackToUdp $false -AutoUpgrade $true");
    const json::Json before = host.state();

    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    QTemporaryDir noCore;
    CoreApiService api({.baseUrl = closed, .coreDir = noCore.path()});
    NetworkProtectionService protection(api, host.powerShell());
    const JournalDns journal{{"Ethernet 2"}, {"127.0.0.1"}, {"8.8.8.8"}};
    EXPECT_TRUE(run(protection.tidyAfterProduct(journal)));

    const json::Json after = host.state();
    EXPECT_EQ(ruleNames(after), (std::vector<std::string>{"Corp VPN Client", "ZelkVPN Kill Switch Block IPv6"}));
    EXPECT_EQ(adapter(after, "Kat\u2019s Wi-Fi")["dnsSource"], "static");
    EXPECT_EQ(adapter(after, "Kat\u2019s Wi-Fi")["dnsServers"], json::Json::array({"9.9.9.9", "149.112.112.112"}));
    EXPECT_EQ(adapter(after, "Ethernet 2")["dnsSource"], "dhcp");
    EXPECT_EQ(adapter(after, "ZelkVPN 2"), adapter(before, "ZelkVPN 2"));
    ASSERT_EQ(after["doh"].size(), 1u);
    EXPECT_EQ(after["doh"][0]["serverAddress"], "1.1.1.1");
}

}  // namespace
}  // namespace zelk::app
