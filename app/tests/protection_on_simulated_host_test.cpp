// The protection service's PowerShell scripts run against the simulated Windows host, which
// knows the cmdlets and parameters Windows has: a misspelt parameter or a broken pipeline fails
// here as it would on Windows; "restore connectivity" also against the built core on that host.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QTemporaryDir>

#include "app/services/network_journal.h"
#include "app/services/network_protection_service.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "core/tests/connect/core_on_host.h"
#include "winsim/samples.h"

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

// The rules' display names, but for the allow rules every Windows ships with, which no clean-up
// may touch (the tests check them apart).
std::vector<std::string> ruleNames(const json::Json& state) {
    std::vector<std::string> defaults;
    for (const auto& rule : winsim::windowsDefaultRules()) defaults.push_back(rule.displayName);
    std::vector<std::string> names;
    for (const auto& rule : state["firewallRules"]) {
        const std::string name = rule["displayName"];
        if (std::find(defaults.begin(), defaults.end(), name) == defaults.end()) names.push_back(name);
    }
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
// The product's rules go by their whole names: a user's own rule whose name begins as the
// product's, or as the kill switch's, is not the product's and stays.
TEST(ProtectionOnSimulatedHost, AutomaticCleanUpTakesOnlyWhatTheProductLeft) {
    SimulatedHost host;
    for (const char* name :
         {"ZelkVPN DNS Allow UDP", "ZelkVPN DNS Allow TCP", "ZelkVPN DNS Block UDP", "ZelkVPN DNS Block TCP",
          "ZelkVPN IPv6 Block", "ZelkVPN Block QUIC", "ZelkVPN - IPv6 - Block", "ZelkVPN - QUIC - Block",
          "ZelkVPN Allow Printer", "zelkvpn dns block udp (office)", "ZelkVPN Kill Switch Exception"}) {
        host.powerShellCommand(QStringLiteral("New-NetFirewallRule -DisplayName '%1' -Direction Outbound "
                                              "-Action Allow -Protocol TCP -RemotePort 9100 -Profile Any")
                                   .arg(QString::fromLatin1(name)));
    }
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
    EXPECT_EQ(ruleNames(after),
              (std::vector<std::string>{"Corp VPN Client", "ZelkVPN Allow Printer", "zelkvpn dns block udp (office)",
                                        "ZelkVPN Kill Switch Exception", "ZelkVPN Kill Switch Block IPv6"}));
    EXPECT_EQ(adapter(after, "Kat\u2019s Wi-Fi")["dnsSource"], "static");
    EXPECT_EQ(adapter(after, "Kat\u2019s Wi-Fi")["dnsServers"], json::Json::array({"9.9.9.9", "149.112.112.112"}));
    EXPECT_EQ(adapter(after, "Ethernet 2")["dnsSource"], "dhcp");
    EXPECT_EQ(adapter(after, "ZelkVPN 2"), adapter(before, "ZelkVPN 2"));
    ASSERT_EQ(after["doh"].size(), 1u);
    EXPECT_EQ(after["doh"][0]["serverAddress"], "1.1.1.1");
}

std::vector<std::string> profiles(const json::Json& state) {
    std::vector<std::string> out;
    for (const auto& p : state["firewallProfiles"]) {
        out.push_back(p["name"].get<std::string>() + " " + p["enabled"].get<std::string>() + " " +
                      p["defaultOutboundAction"].get<std::string>());
    }
    return out;
}

// Without the core, the full reset sets back the firewall profiles the core's journal names, and
// no other: a profile that blocks by default without such a record is not known to be the
// product's (a user's own choice), and a record of other words or behind a link is not taken.
TEST(ProtectionOnSimulatedHost, RestoreSetsBackOnlyTheProfilesTheJournalNames) {
    const std::string named = R"({"held":true,"killSwitch":{"rules":true,"complete":true,"profiles":[)"
                              R"({"name":"Domain","enabled":"True","defaultOutboundAction":"NotConfigured"},)"
                              R"({"name":"Private","enabled":"NotConfigured","defaultOutboundAction":"Allow"},)"
                              R"({"name":"Public","enabled":"False","defaultOutboundAction":"NotConfigured"}]}})";
    std::string otherWords = named;
    otherWords.replace(otherWords.find(R"("Allow")"), 7, R"("Allow -PolicyStore ActiveStore")");
    const std::vector<std::string> blocking{"Domain True Block", "Private True Block", "Public True Block"};
    const struct {
        const char* name;
        std::optional<std::string> journal;
        bool linked;
        std::vector<std::string> want;
    } cases[] = {
        {"the journal names them",
         named,
         false,
         {"Domain True NotConfigured", "Private NotConfigured Allow", "Public False NotConfigured"}},
        {"no journal", std::nullopt, false, blocking},
        {"a journal without profiles", R"({"held":true,"killSwitch":{"rules":true}})", false, blocking},
        {"a word not the cmdlets'", otherWords, false, blocking},
        {"a journal reached through a link", named, true, blocking},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedHost host;
        host.powerShellCommand(
            "Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction Block");
        QTemporaryDir machine;
        const std::filesystem::path journal = QDir(machine.path()).filePath(kNetworkJournalFileName).toStdString();
        if (c.journal) {
            const std::filesystem::path written = c.linked ? journal.parent_path() / "elsewhere.json" : journal;
            ASSERT_TRUE(fs::writeFileAtomic(written, *c.journal));
            if (c.linked) std::filesystem::create_symlink(written, journal);
        }
        const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
        QTemporaryDir noCore;
        CoreApiService api({.baseUrl = closed, .coreDir = noCore.path()});
        NetworkProtectionService protection(api, host.powerShell(), journal);
        EXPECT_TRUE(run(protection.restoreConnectivity()));
        EXPECT_EQ(profiles(host.state()), c.want);
    }
}

// "Restore connectivity" against the built core on the simulated host, with the kill switch on:
// its block stands for the whole connection (every profile blocking by default), so the user who
// asks to restore connectivity gets it only once the profiles are back as they were, whether the
// core is there to take its block down or gone.
class RestoreOnTheCore : public ::testing::Test {
protected:
    void SetUp() override {
        winsim::HostState initial = *winsim::sampleHost("laptop");
        initial.firewallProfiles[0].enabled = "NotConfigured";
        initial.firewallProfiles[1].defaultOutboundAction = "Allow";
        initial.firewallProfiles[2].enabled = "False";
        ASSERT_NO_FATAL_FAILURE(_c.setUp(true, initial));
        _before = *_c.host->snapshot();
        ASSERT_EQ(_c.connect().status, 200u) << _c.core->stderrText();
        const winsim::HostState connected = *_c.host->snapshot();
        for (const auto& p : connected.firewallProfiles) ASSERT_EQ(p.defaultOutboundAction, "Block") << p.name;
    }

    bool restore() {
        const QString bin = QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR"));
        const QString data = QString::fromStdString(_c.home.dataDir().string());
        const ProgramCommand powerShell{QDir(bin).filePath("winsim"),
                                        {"--state", QDir(data).filePath("winsim-host.json"), "--log",
                                         QDir(data).filePath("winsim-commands.log"), "--", "powershell"}};
        QTemporaryDir noCore;
        CoreApiService api({.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_c.port)),
                            .coreDir = noCore.path(),
                            .coreProgram = test::builtCoreProgram()});
        NetworkProtectionService protection(api, powerShell, _c.journal());
        return run(protection.restoreConnectivity());
    }

    // Outbound traffic leaves again: the profiles as before the connect, no rule of the product's.
    void expectConnectivity() const {
        const winsim::HostState h = *_c.host->snapshot();
        auto words = [](const winsim::HostState& s) {
            std::vector<std::string> out;
            for (const auto& p : s.firewallProfiles) out.push_back(p.name + " " + p.enabled + " " + p.defaultOutboundAction);
            return out;
        };
        EXPECT_EQ(words(h), words(_before));
        for (const auto& r : h.firewallRules)
            EXPECT_FALSE(startsWith(toLowerAscii(r.displayName), "zelkvpn")) << r.displayName;
        for (const winsim::Packet& p : std::vector<winsim::Packet>{{"203.0.113.9", winsim::kProtoTCP, 443},
                                                                   {"198.51.100.20", winsim::kProtoUDP, 53},
                                                                   {"192.168.1.7", winsim::kProtoTCP, 445}}) {
            EXPECT_TRUE(winsim::packetPath(h, p).leaves()) << winsim::describePacket(p);
        }
    }

    testing::CoreOnHost _c;
    winsim::HostState _before;
};

// Connected, nothing held yet: the core disconnects, taking its block down and its journal away.
TEST_F(RestoreOnTheCore, WhileConnectedTheCoreTakesItsBlockDown) {
    EXPECT_TRUE(restore());
    expectConnectivity();
    EXPECT_EQ(testing::httpGet(_c.port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_FALSE(std::filesystem::exists(_c.journal()));
}

// The core killed while connected: the block stands, and the journal it left names the profiles as
// they were.
TEST_F(RestoreOnTheCore, WithTheCoreGoneTheJournalsProfilesGoBack) {
    _c.core->kill();
    ASSERT_TRUE(zelk::test::eventually([&] { return winsim::findAdapter(*_c.host->snapshot(), "ZelkVPN") == nullptr; }));
    ASSERT_TRUE(std::filesystem::exists(_c.journal()));
    EXPECT_TRUE(restore());
    expectConnectivity();
}

}  // namespace
}  // namespace zelk::app
