#include "winsim/tests/support.h"

#include "common/base/strings.h"

namespace zelk::winsim {
namespace {

using testing::ps;
using testing::run;
using testing::sample;
using testing::state;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ScriptCase {
    const char* host;
    std::string script;
    int exitCode;
    std::string outputHas;  // "" : output must be empty
    std::function<void(const HostState&)> check;
};

void runCases(const std::vector<ScriptCase>& cases) {
    for (const auto& c : cases) {
        auto h = sample(c.host);
        const auto r = ps(*h, c.script);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.script << "\n" << r.output;
        if (c.outputHas.empty()) {
            EXPECT_EQ(r.output, "") << c.script;
        } else {
            EXPECT_TRUE(has(r.output, c.outputHas)) << c.script << "\n" << r.output;
        }
        if (c.check) c.check(state(*h));
    }
}

TEST(PowerShell, AdapterAndInterfaceShapes) {
    runCases({
        {"laptop", "Set-NetIPInterface -InterfaceAlias 'Wi-Fi' -NlMtuBytes 1400 -ErrorAction Stop", 0, "",
         [](const HostState& s) { EXPECT_EQ(findAdapter(s, "Wi-Fi")->mtu, 1400u); }},
        {"laptop", "Set-NetIPInterface -InterfaceAlias 'ZelkVPN' -NlMtuBytes 1500 -ErrorAction Stop", 1,
         "Set-NetIPInterface : No matching MSFT_NetIPInterface objects found by CIM query", nullptr},
        {"laptop", "Set-NetIPInterface -InterfaceAlias 'Wi-Fi' -NlMtuBytes 500 -ErrorAction Stop", 1,
         "Set-NetIPInterface : The parameter is incorrect.", nullptr},
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'ZelkVPN*'} | Select-Object Name,Status | ConvertTo-Json",
         0, "{\r\n    \"Name\":  \"ZelkVPN 2\",\r\n    \"Status\":  \"Not Present\"\r\n}\r\n", nullptr},
        // Without -IncludeHidden the stale adapter is not listed, so nothing is printed at all.
        {"workstation",
         "Get-NetAdapter | Where-Object {$_.Name -like 'ZelkVPN*'} | Select-Object Name,Status | ConvertTo-Json", 0, "",
         nullptr},
        // There is no Remove-NetAdapter cmdlet on Windows.
        {"workstation", "Remove-NetAdapter -Name 'ZelkVPN 2' -Confirm:$false -IncludeHidden", 1,
         "Remove-NetAdapter : The term 'Remove-NetAdapter' is not recognized as the name of a cmdlet",
         [](const HostState& s) { EXPECT_NE(findAdapter(s, "ZelkVPN 2"), nullptr); }},
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -eq 'ZelkVPN 2' } | ForEach-Object { pnputil /remove-device $_.PnPDeviceID }",
         0, "Device removed successfully.", [](const HostState& s) { EXPECT_EQ(findAdapter(s, "ZelkVPN 2"), nullptr); }},
        // The core's shapes by identity: the interface GUID and the device's instance id.
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'zelkvpn*'} | Select-Object "
         "Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json",
         0,
         "{\r\n    \"Name\":  \"ZelkVPN 2\",\r\n    \"Status\":  \"Not Present\",\r\n    \"PnPDeviceID\":  "
         "\"SWD\\\\Wintun\\\\{5A8E2B31-7C4D-4F60-9E1A-2B3C4D5E6F70}\",\r\n    \"InterfaceGuid\":  "
         "\"{0000001F-5A1C-4E7D-9B2F-00000000001F}\",\r\n    \"InterfaceIndex\":  31\r\n}\r\n",
         nullptr},
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '{0000001f-5a1c-4e7d-9b2f-00000000001f}' "
         "-and $_.PnPDeviceID -eq 'SWD\\Wintun\\{5A8E2B31-7C4D-4F60-9E1A-2B3C4D5E6F70}' } | Select-Object "
         "-ExpandProperty Name",
         0, "ZelkVPN 2\r\n", nullptr},
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '{0000001F-5A1C-4E7D-9B2F-00000000001F}' "
         "-and $_.PnPDeviceID -eq 'SWD\\Wintun\\{00000000-7C4D-4F60-9E1A-2B3C4D5E6F70}' } | ForEach-Object { pnputil "
         "/remove-device $_.PnPDeviceID }",
         0, "", [](const HostState& s) { EXPECT_NE(findAdapter(s, "ZelkVPN 2"), nullptr); }},
        {"workstation",
         "Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '{0000001F-5A1C-4E7D-9B2F-00000000001F}' "
         "-and $_.PnPDeviceID -eq 'SWD\\Wintun\\{5A8E2B31-7C4D-4F60-9E1A-2B3C4D5E6F70}' } | ForEach-Object { pnputil "
         "/remove-device $_.PnPDeviceID }",
         0, "Device removed successfully.", [](const HostState& s) { EXPECT_EQ(findAdapter(s, "ZelkVPN 2"), nullptr); }},
        {"workstation",
         "Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object {$_.Enabled -eq $true} | Select-Object -ExpandProperty Name",
         0, "Kat’s Wi-Fi\r\n", nullptr},
        {"workstation", "Disable-NetAdapterBinding -Name 'Kat’’s Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false", 0, "",
         [](const HostState& s) { EXPECT_FALSE(findAdapter(s, "Kat’s Wi-Fi")->ipv6); }},
        {"workstation", "Enable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false", 1,
         "No MSFT_NetAdapterBindingSettingData objects found with property 'Name' equal to 'Wi-Fi'", nullptr},
        {"workstation",
         "Get-NetAdapterBinding -ComponentID ms_tcpip6 | ForEach-Object { Enable-NetAdapterBinding -Name $_.Name -ComponentID ms_tcpip6 -Confirm:$false }",
         0, "", [](const HostState& s) { EXPECT_TRUE(findAdapter(s, "Ethernet 2")->ipv6); }},
    });
}

TEST(PowerShell, DnsAndDohShapes) {
    const std::string dohGet =
        "$s = Get-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -ErrorAction SilentlyContinue | Select-Object -First 1 "
        "DohTemplate,AllowFallbackToUdp,AutoUpgrade | ConvertTo-Json -Compress; if ($null -eq $s) { '' } else { $s }";
    const std::string tpl = "'https://cloudflare-dns.com/dns-query'";
    runCases({
        {"laptop",
         "Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne 'ethernet' } | "
         "Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json",
         0,
         "\"InterfaceAlias\":  \"Wi-Fi\",\r\n        \"ServerAddresses\":  [\r\n                                \"192.168.1.1\"\r\n",
         nullptr},
        {"workstation",
         "Set-DnsClientServerAddress -InterfaceAlias 'Kat’’s Wi-Fi' -ServerAddresses @('127.0.0.1','8.8.8.8')", 0, "",
         [](const HostState& s) {
             EXPECT_EQ(effectiveDnsServers(*findAdapter(s, "Kat’s Wi-Fi")),
                       (std::vector<std::string>{"127.0.0.1", "8.8.8.8"}));
         }},
        {"laptop", "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ResetServerAddresses", 0, "",
         [](const HostState& s) {
             EXPECT_EQ(effectiveDnsServers(*findAdapter(s, "Ethernet")), std::vector<std::string>{"10.20.0.1"});
         }},
        {"laptop", "Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('one.one')", 1,
         "Set-DnsClientServerAddress : The parameter is incorrect.", nullptr},
        {"laptop", "Set-DnsClientServerAddress -InterfaceAlias 'Nope' -ServerAddresses @('1.1.1.1')", 1,
         "No MSFT_DNSClientServerAddress objects found with property 'InterfaceAlias' equal to 'Nope'", nullptr},
        {"workstation", dohGet, 0,
         "{\"DohTemplate\":\"https://cloudflare-dns.com/dns-query\",\"AllowFallbackToUdp\":false,\"AutoUpgrade\":false}\r\n",
         nullptr},
        {"laptop", dohGet, 0, "\r\n", nullptr},
        {"laptop",
         "Add-DnsClientDohServerAddress -ServerAddress '8.8.8.8' -DohTemplate " + tpl +
             " -AllowFallbackToUdp $false -AutoUpgrade $true",
         0, "",
         [](const HostState& s) {
             ASSERT_EQ(s.doh.size(), 1u);
             EXPECT_TRUE(s.doh[0].autoUpgrade);
             EXPECT_FALSE(s.doh[0].allowFallbackToUdp);
         }},
        {"workstation",
         "Add-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -DohTemplate " + tpl +
             " -AllowFallbackToUdp $false -AutoUpgrade $true",
         1, "Add-DnsClientDohServerAddress : The object already exists.", nullptr},
        {"workstation",
         "Set-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -DohTemplate 'https://dns.example/dns-query' -AllowFallbackToUdp $true -AutoUpgrade $true",
         0, "",
         [](const HostState& s) {
             EXPECT_EQ(s.doh[0].dohTemplate, "https://dns.example/dns-query");
             EXPECT_TRUE(s.doh[0].allowFallbackToUdp);
         }},
        // Boolean parameters take $true/$false, not the word true.
        {"workstation",
         "Set-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -DohTemplate " + tpl +
             " -AllowFallbackToUdp false -AutoUpgrade true",
         1, "Boolean parameters accept only Boolean values and numbers", nullptr},
        {"workstation",
         "Remove-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -Confirm:$false -ErrorAction SilentlyContinue", 0, "",
         [](const HostState& s) { EXPECT_TRUE(s.doh.empty()); }},
        {"laptop", "Remove-DnsClientDohServerAddress -ServerAddress '1.1.1.1' -Confirm:$false -ErrorAction SilentlyContinue",
         1, "", nullptr},
    });
}

// The adapters whose DNS servers were set by hand, told from those that take DHCP's by the
// NameServer value of their TCP/IP interface key.
TEST(PowerShell, RegistryTellsStaticDnsFromDhcp) {
    const std::string staticDns =
        "$static = Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces' | "
        "Get-ItemProperty | Where-Object { $_.NameServer } | Select-Object -ExpandProperty PSChildName; "
        "Get-NetAdapter -IncludeHidden | Where-Object { $static -contains $_.InterfaceGuid } | Select-Object -ExpandProperty Name";
    const std::string key = "'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
    runCases({
        {"laptop", staticDns, 0, "Ethernet\r\n", nullptr},
        {"workstation", staticDns, 0, "Ethernet 2\r\n", nullptr},
        {"wired", staticDns, 0, "Ethernet\r\n", nullptr},
        {"laptop", "Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('127.0.0.1'); " + staticDns, 0,
         "Wi-Fi\r\nEthernet\r\n", nullptr},
        {"laptop", "Get-NetAdapter -Name 'Wi-Fi' | Select-Object -ExpandProperty InterfaceGuid", 0,
         "{0000000C-5A1C-4E7D-9B2F-00000000000C}\r\n", nullptr},
        {"laptop",
         "Get-ItemProperty -Path " + key +
             "{00000007-5A1C-4E7D-9B2F-000000000007}' -Name NameServer | "
             "Select-Object -ExpandProperty NameServer",
         0, "9.9.9.9,149.112.112.112\r\n", nullptr},
        {"laptop", "Get-ItemProperty -Path " + key + "{00000099-5A1C-4E7D-9B2F-000000000099}'", 1, "Cannot find path",
         nullptr},
        {"laptop", "Get-ChildItem -Path 'HKLM:\\SOFTWARE'", 1,
         "winsim: the registry path 'HKLM:\\SOFTWARE' is not simulated", nullptr},
        {"laptop",
         "$a = Get-NetAdapter | Select-Object -ExpandProperty Name; if ($a -contains 'wi-fi') { 'yes' } else { 'no' }", 0,
         "yes\r\n", nullptr},
        {"laptop",
         "$a = Get-NetAdapter | Select-Object -ExpandProperty Name; if ($a -notcontains 'Wi') { 'yes' } else { 'no' }", 0,
         "yes\r\n", nullptr},
    });
}

TEST(PowerShell, FirewallShapes) {
    const std::string allow =
        "New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow UDP' -Direction Outbound -Action Allow -Protocol UDP -RemotePort 53 "
        "-RemoteAddress @('127.0.0.1') -Profile Any";
    runCases({
        {"laptop", allow, 0, "DisplayName                   : ZelkVPN DNS Allow UDP\r\n",
         [](const HostState& s) {
             const FirewallRule& r = s.firewallRules.back();
             EXPECT_EQ(r.direction, "Outbound");
             EXPECT_EQ(r.remoteAddress, std::vector<std::string>{"127.0.0.1"});
             EXPECT_EQ(r.remotePort, std::vector<std::string>{"53"});
         }},
        {"laptop",
         "New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -Direction Outbound -Action Block -Protocol Any -Profile Any -AddressFamily IPv6",
         1, "A parameter cannot be found that matches parameter name 'AddressFamily'.",
         [](const HostState& s) { EXPECT_EQ(s.firewallRules.size(), testing::defaultRuleCount() + 2); }},
        // What works instead: remote addresses spanning the whole IPv6 range.
        {"laptop",
         "New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -Direction Outbound -Action Block -Protocol Any -Profile Any "
         "-RemoteAddress '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'",
         0, "DisplayName                   : ZelkVPN IPv6 Block",
         [](const HostState& s) {
             EXPECT_EQ(s.firewallRules.back().remoteAddress,
                       std::vector<std::string>{"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
         }},
        {"laptop", "New-NetFirewallRule -DisplayName 'x' -Direction Outbound -Action Block -Protocol Any -RemotePort 53", 1,
         "The port parameter can only be used with the TCP or UDP protocol.", nullptr},
        {"laptop", "New-NetFirewallRule -DisplayName 'x' -Direction Out -Action Block", 1,
         "Unable to match the identifier name Out to a valid enumerator name", nullptr},
        {"laptop", "New-NetFirewallRule -Direction Outbound -Action Block", 1,
         "Cannot process command because of one or more missing mandatory parameters: DisplayName.", nullptr},
        {"laptop", "New-NetFirewallRule -DisplayName 'x' -RemoteAddress @('1.1.1.1x')", 1, "The address is invalid.",
         nullptr},
        // A wildcard that matches nothing is no error; a literal name that matches nothing is.
        {"laptop", "Get-NetFirewallRule -DisplayName 'ZelkVPN DNS *' -ErrorAction SilentlyContinue | Remove-NetFirewallRule",
         0, "", nullptr},
        {"laptop",
         "Get-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -ErrorAction SilentlyContinue | Remove-NetFirewallRule", 1,
         "", nullptr},
        {"laptop", "Get-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' | Remove-NetFirewallRule", 1,
         "Get-NetFirewallRule : No MSFT_NetFirewallRule objects found with property 'DisplayName' equal to 'ZelkVPN IPv6 Block'.  "
         "Verify the value of the property and retry.",
         nullptr},
        {"laptop",
         "$r = Get-NetFirewallRule -DisplayName \"Zoom Video Conference\" -ErrorAction SilentlyContinue;if ($null -ne $r) { \"1\" } else { \"0\" }",
         0, "1\r\n", nullptr},
        {"laptop",
         "$r = Get-NetFirewallRule -DisplayName \"ZelkVPN - IPv6 - Block\" -ErrorAction SilentlyContinue;if ($null -ne $r) { \"1\" } else { \"0\" }",
         0, "0\r\n", nullptr},
    });
}

// The profiles as the kill switch reads, sets and restores them, and the rule conditions it uses:
// an interface, a local address and port, any protocol number; the DHCP servers of the leases.
TEST(PowerShell, FirewallProfilesAndScopedRules) {
    const std::string read =
        "Get-NetFirewallProfile -Profile Domain,Private,Public | Format-Table -Property Name,Enabled,DefaultOutboundAction "
        "-HideTableHeaders";
    const std::string dhcpServers =
        "Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces' | "
        "Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object -ExpandProperty DhcpServer";
    runCases({
        {"laptop", read, 0,
         "\r\nDomain  True    NotConfigured\r\nPrivate True    NotConfigured\r\nPublic  True    NotConfigured\r\n", nullptr},
        {"laptop",
         "Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction Block; " + read, 0,
         "Public  True    Block\r\n",
         [](const HostState& s) {
             for (const auto& p : s.firewallProfiles) EXPECT_EQ(p.defaultOutboundAction, "Block") << p.name;
         }},
        {"laptop", "Set-NetFirewallProfile -Profile Private -Enabled False -DefaultOutboundAction notconfigured", 0, "",
         [](const HostState& s) {
             EXPECT_EQ(s.firewallProfiles[1].enabled, "False");
             EXPECT_EQ(s.firewallProfiles[1].defaultOutboundAction, "NotConfigured");
             EXPECT_EQ(s.firewallProfiles[0].enabled, "True");
         }},
        {"laptop", "Set-NetFirewallProfile -Profile Public -DefaultOutboundAction Deny", 1,
         "Unable to match the identifier name Deny to a valid enumerator name", nullptr},
        {"laptop", "Get-NetFirewallProfile -Profile Work", 1,
         "No MSFT_NetFirewallProfile objects found with property 'Name' equal to 'Work'", nullptr},
        {"laptop",
         "New-NetFirewallRule -DisplayName 'scoped' -Direction Outbound -Action Allow -Protocol UDP -LocalPort 68 "
         "-RemotePort 67 -RemoteAddress @('255.255.255.255','10.20.0.1') -InterfaceAlias 'Ethernet' -Profile Any",
         0, "DisplayName                   : scoped",
         [](const HostState& s) {
             const FirewallRule& r = s.firewallRules.back();
             EXPECT_EQ(r.localPort, std::vector<std::string>{"68"});
             EXPECT_EQ(r.interfaceAlias, std::vector<std::string>{"Ethernet"});
         }},
        {"laptop",
         "New-NetFirewallRule -DisplayName 'gre' -Direction Outbound -Action Block -Protocol 47 -LocalAddress "
         "@('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -Profile Any",
         0, "DisplayName                   : gre",
         [](const HostState& s) {
             EXPECT_EQ(s.firewallRules.back().protocol, "47");
             EXPECT_EQ(s.firewallRules.back().localAddress.size(), 2u);
         }},
        {"laptop", "New-NetFirewallRule -DisplayName 'x' -Direction Outbound -Protocol 256", 1,
         "The parameter is incorrect.", nullptr},
        {"laptop", dhcpServers, 0, "192.168.1.1\r\n10.20.0.1\r\n255.255.255.255\r\n", nullptr},
        {"wired", dhcpServers, 0, "", nullptr},
    });
}

// A rule made under a name of its own and in a group is found by either, and its filters read back
// what it was made with, one value a line; a group that matches nothing finds nothing.
TEST(PowerShell, RulesReadBackByNameGroupAndFilters) {
    auto h = sample("laptop");
    ASSERT_EQ(ps(*h,
                 "New-NetFirewallRule -DisplayName 'Mine' -Name 'my-rule' -Group 'My Group' -Direction Outbound "
                 "-Action Block -Protocol UDP -LocalPort @('0-67','69-65535') -RemotePort 67 "
                 "-RemoteAddress @('10.0.0.1','10.0.0.5-10.0.0.9') -Profile Any")
                  .exitCode,
              0);
    const auto listed = ps(*h,
                           "Get-NetFirewallRule -Name 'my-rule' | ForEach-Object { '#rule'; $_.Name; $_.Enabled; "
                           "$p = $_ | Get-NetFirewallPortFilter; $p.Protocol; $p.LocalPort; $p.RemotePort; $a = $_ | "
                           "Get-NetFirewallAddressFilter; $a.LocalAddress; $a.RemoteAddress }; '#end'");
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
    EXPECT_EQ(
        listed.output,
        "#rule\r\nmy-rule\r\nTrue\r\nUDP\r\n0-67\r\n69-65535\r\n67\r\nAny\r\n10.0.0.1\r\n10.0.0.5-10.0.0.9\r\n#end\r\n");
    const auto grouped = ps(*h, "Get-NetFirewallRule -Group 'My Group' | Select-Object -ExpandProperty Name");
    EXPECT_EQ(grouped.output, "my-rule\r\n");
    const auto none = ps(*h, "Get-NetFirewallRule -Group 'Nobody*' | Select-Object -ExpandProperty Name");
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.exitCode, 0);
}

TEST(PowerShell, RuleSetComesAndGoesByPattern) {
    auto h = sample("laptop");
    for (const char* proto : {"UDP", "TCP"}) {
        EXPECT_EQ(ps(*h, std::string("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow ") + proto +
                             "' -Direction Outbound -Action Allow -Protocol " + proto +
                             " -RemotePort 53 -RemoteAddress @('1.1.1.1','8.8.8.8') -Profile Any")
                      .exitCode,
                  0);
        EXPECT_EQ(ps(*h, std::string("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block ") + proto +
                             "' -Direction Outbound -Action Block -Protocol " + proto + " -RemotePort 53 -Profile Any")
                      .exitCode,
                  0);
    }
    EXPECT_EQ(state(*h).firewallRules.size(), testing::defaultRuleCount() + 6);
    EXPECT_EQ(
        ps(*h, "Get-NetFirewallRule -DisplayName 'ZelkVPN DNS *' -ErrorAction SilentlyContinue | Remove-NetFirewallRule")
            .exitCode,
        0);
    EXPECT_EQ(state(*h).firewallRules.size(), testing::defaultRuleCount() + 2);
}

TEST(PowerShell, AppCleanUpScriptAndQuickCheck) {
    auto h = sample("workstation");
    // The core's own rule, another program's rule, and one whose name starts with the prefix in lower case.
    ASSERT_EQ(
        ps(*h,
           "New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block UDP' -Direction Outbound -Action Block -Protocol UDP -RemotePort 53 -Profile Any")
            .exitCode,
        0);
    ASSERT_EQ(ps(*h, "New-NetFirewallRule -DisplayName 'zelkvpn leftover' -Direction Outbound -Action Block").exitCode, 0);
    ASSERT_EQ(run(*h, "netsh", {"interface", "set", "interface", "name=Ethernet 2", "newname=ZelkVPN"}).exitCode, 0);
    const std::string cleanup =
        "Get-NetFirewallRule -ErrorAction SilentlyContinue |\n"
        "  Where-Object { $_.DisplayName -like \"ZelkVPN*\" } |\n"
        "  Remove-NetFirewallRule -ErrorAction SilentlyContinue\n"
        "\n"
        "Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue |\n"
        "  ForEach-Object { Remove-DnsClientDohServerAddress -ServerAddress $_.ServerAddress -ErrorAction SilentlyContinue }\n"
        "\n"
        "Get-DnsClientServerAddress -AddressFamily IPv4 |\n"
        "  Where-Object { $_.InterfaceAlias -ne \"ZelkVPN\" -and $_.InterfaceAlias } |\n"
        "  ForEach-Object { Set-DnsClientServerAddress -InterfaceAlias $_.InterfaceAlias -ResetServerAddresses -ErrorAction SilentlyContinue }\n"
        "\n"
        "ipconfig /flushdns";
    const auto r = run(*h, "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", cleanup});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output, "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    const HostState s = state(*h);
    ASSERT_EQ(s.firewallRules.size(), testing::defaultRuleCount() + 1);
    EXPECT_EQ(s.firewallRules.back().displayName, "Corp VPN Client");
    EXPECT_TRUE(s.doh.empty());
    EXPECT_EQ(findAdapter(s, "ZelkVPN")->dnsSource, "static");

    for (const char* check :
         {"Get-NetIPInterface | Format-Table -AutoSize", "Get-DnsClientServerAddress | Format-Table -AutoSize",
          "route print", "netsh advfirewall show allprofiles"}) {
        const auto q = run(*h, "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", check});
        EXPECT_EQ(q.exitCode, 0) << check << "\n" << q.output;
        EXPECT_GT(q.output.size(), 200u) << check;
    }
    const auto rule = run(*h, "powershell",
                          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                           "netsh advfirewall firewall show rule name=\"ZelkVPN - *\""});
    EXPECT_EQ(rule.exitCode, 1);
    EXPECT_EQ(rule.output, "No rules match the specified criteria.\r\n");
    const auto table = run(
        *h, "powershell",
        {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "Get-DnsClientServerAddress | Format-Table -AutoSize"});
    EXPECT_TRUE(has(table.output, "Kat’s Wi-Fi                        17 IPv4    {192.168.178.1, 1.1.1.1}\r\n"))
        << table.output;
}

TEST(PowerShell, BindingAndSyntaxErrorsLookLikeWindows) {
    runCases({
        {"laptop", "Get-NetAdapter -Foo", 1, "FullyQualifiedErrorId : NamedParameterNotFound,Get-NetAdapter", nullptr},
        {"laptop", "Get-NetAdapter -In", 1, "the parameter name 'In' is ambiguous. Possible matches include:", nullptr},
        {"laptop", "Get-NetAdapter -IncludeH | Select-Object -First 1 -ExpandProperty Name", 0, "Wi-Fi\r\n", nullptr},
        {"laptop", "get-netadapter -name 'ETHERNET' | select-object -expandproperty ifIndex", 0, "7\r\n", nullptr},
        {"laptop", "Get-NetAdapter 'Wi-Fi' 'Ethernet'", 1,
         "A positional parameter cannot be found that accepts argument 'Ethernet'.", nullptr},
        {"laptop", "Get-NetAdapter -Name", 1, "Missing an argument for parameter 'Name'.", nullptr},
        {"laptop", "Get-NetAdapter -Name 'Wi-Fi", 1, "The string is missing the terminator: '.", nullptr},
        {"laptop", "Get-NetAdapter | Where-Object { $_.Name -eq 'x' ", 1, "Missing closing '}' in statement block", nullptr},
        {"laptop", "Get-NetAdapter | ForEach-Object { $_.Name.ToUpper() }", 1, "winsim: unsupported PowerShell", nullptr},
        // -ErrorAction Stop ends the script at the failing command.
        {"laptop",
         "Get-NetAdapter -Name 'Nope' -ErrorAction Stop; New-NetFirewallRule -DisplayName 'after' -Direction Outbound", 1,
         "No MSFT_NetAdapter objects found with property 'Name' equal to 'Nope'",
         [](const HostState& s) { EXPECT_EQ(s.firewallRules.size(), testing::defaultRuleCount() + 2); }},
        // Without it the next statement runs, and the script's result is that of the last one.
        {"laptop", "Get-NetAdapter -Name 'Nope'; New-NetFirewallRule -DisplayName 'after' -Direction Outbound", 0,
         "DisplayName                   : after",
         [](const HostState& s) { EXPECT_EQ(s.firewallRules.size(), testing::defaultRuleCount() + 3); }},
    });
    auto h = sample("laptop");
    EXPECT_EQ(run(*h, "powershell", {"-File", "x.ps1"}).exitCode, 1);
}

}  // namespace
}  // namespace zelk::winsim
