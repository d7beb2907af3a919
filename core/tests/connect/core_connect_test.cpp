// The built core on the simulated Windows host, from the outside: import a share link, connect,
// read the state and the statistics, disconnect, and find the host as it was.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/test_support/eventually.h"
#include "core/tests/connect/core_on_host.h"
#include "core/tests/support/rule_commands.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"
#include "winsim/ipv4.h"
#include "winsim/packet_path.h"

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
using json::Json;
using test::eventually;

TEST(CoreConnect, ImportConnectReadDisconnect) {
    CoreHome home;
    const uint16_t socksPort = freePort();
    home.writeAppJson(Json{{"LocalSocksPort", socksPort}});
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();

    // The core keeps its simulated host in the data folder.
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<winsim::Host> host = *opened;
    const std::string before = winsim::dumpHostState(*host->snapshot());
    const size_t commandsBefore = host->logLines().size();

    const std::string link = "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality&pbk=" +
                             std::string(43, 'A') +
                             "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#Test";
    const HttpReply imported = httpPost(*port, "/api/import", json::dumpCompact(Json{{"url", link}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = (*json::parse(imported.body))["id"];

    const HttpReply connected = httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}}));
    ASSERT_EQ(connected.status, 200u) << connected.body << core.stderrText();
    EXPECT_EQ(connected.body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"connected\",\"profileId\":\"" + id + "\"}\n");
    EXPECT_TRUE(accepts(socksPort));
    // The proxy configuration is where no user-level process can swap it; none in the data folder.
    EXPECT_TRUE(std::filesystem::exists(home.coreDir() / "xray.json"));
    EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "xray.json"));

    // The command lines of the connect with its protection, in order; the adapter may take a
    // lookup or two to show.
    ASSERT_TRUE(waitLogged(core, "tun: protection done")) << core.stderrText();
    std::vector<std::string> lines = host->logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(commandsBefore));
    const std::string lookup = "netsh interface ipv4 show interfaces";
    while (lines.size() > 2 && lines[1] == lookup && lines[2] == lookup) lines.erase(lines.begin() + 1);
    const winsim::HostState during = *host->snapshot();
    const winsim::Adapter* tun = winsim::findAdapter(during, "ZelkVPN");
    ASSERT_NE(tun, nullptr);
    const std::string idx = std::to_string(tun->index);
    const std::string tunGuid = tun->interfaceGuid, tunDevice = tun->pnpDeviceId;
    const std::string listing = ps(
        "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'ZelkVPN*'} | "
        "Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json");
    EXPECT_EQ(withRuleGeneration(lines),
              (std::vector<std::string>{
                  listing,
                  lookup,
                  listing,
                  "route print -4",
                  "route ADD 127.0.0.1 MASK 255.255.255.255 10.20.0.1",
                  "route print -4",
                  // The kill switch is on by default: its block stands before the routes, its
                  // rules under names of their own, the block rules first.
                  ps("Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                     "Interfaces' | Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object "
                     "-ExpandProperty DhcpServer"),
                  ps("Get-NetFirewallProfile -Profile Domain,Private,Public | Format-Table -Property "
                     "Name,Enabled,DefaultOutboundAction -HideTableHeaders"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block IPv4' -Direction Outbound -Name "
                     "'ZelkVPN-KillSwitch-G-BlockIPv4' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol Any "
                     "-LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -RemoteAddress "
                     "@('0.0.0.0-10.20.0.0','10.20.0.2-126.255.255.255','128.0.0.0-192.168.1.0',"
                     "'192.168.1.2-255.255.255.254') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block IPv6' -Direction Outbound -Name "
                     "'ZelkVPN-KillSwitch-G-BlockIPv6' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol Any "
                     "-RemoteAddress @('::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts TCP' -Direction "
                     "Outbound -Name 'ZelkVPN-KillSwitch-G-BlockDHCPHostsTCP' -Group 'ZelkVPN Kill Switch' -Action "
                     "Block -Protocol TCP -LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') "
                     "-RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts UDP' -Direction "
                     "Outbound -Name 'ZelkVPN-KillSwitch-G-BlockDHCPHostsUDP' -Group 'ZelkVPN Kill Switch' -Action "
                     "Block -Protocol UDP -RemotePort @('0-66','68-65535') -LocalAddress @('0.0.0.0-172.19.0.0',"
                     "'172.19.0.2-255.255.255.255') -RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') "
                     "-Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts UDP Port 67' "
                     "-Direction Outbound -Name 'ZelkVPN-KillSwitch-G-BlockDHCPHostsPort67' -Group 'ZelkVPN Kill "
                     "Switch' -Action Block -Protocol UDP -LocalPort @('0-67','69-65535') -RemotePort @('67') "
                     "-LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -RemoteAddress "
                     "@('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts ICMP' -Direction "
                     "Outbound -Name 'ZelkVPN-KillSwitch-G-BlockDHCPHostsICMP' -Group 'ZelkVPN Kill Switch' "
                     "-Action Block -Protocol ICMPv4 -LocalAddress @('0.0.0.0-172.19.0.0',"
                     "'172.19.0.2-255.255.255.255') -RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') "
                     "-Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow Tunnel' -Direction Outbound "
                     "-Name 'ZelkVPN-KillSwitch-G-AllowTunnel' -Group 'ZelkVPN Kill Switch' -Action Allow "
                     "-Protocol Any -LocalAddress @('172.19.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow Server' -Direction Outbound "
                     "-Name 'ZelkVPN-KillSwitch-G-AllowServer' -Group 'ZelkVPN Kill Switch' -Action Allow "
                     "-Protocol Any -RemoteAddress @('127.0.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow DHCP' -Direction Outbound "
                     "-Name 'ZelkVPN-KillSwitch-G-AllowDHCP' -Group 'ZelkVPN Kill Switch' -Action Allow -Protocol "
                     "UDP -LocalPort @('68') -RemotePort @('67') -RemoteAddress "
                     "@('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
                  ps("Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction "
                     "Block"),
                  "netsh interface ip set address name=ZelkVPN static 172.19.0.1 255.255.255.0",
                  "powershell -NoProfile -NonInteractive -Command \"Set-NetIPInterface -InterfaceAlias 'ZelkVPN' "
                  "-NlMtuBytes 1500 -ErrorAction Stop\"",
                  lookup,
                  "route ADD 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
                  "route print -4",
                  "route ADD 128.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
                  "route print -4",
                  "netsh interface ip set dns name=ZelkVPN static 127.0.0.1",
                  ps("Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne "
                     "'ZelkVPN' } | Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json"),
                  ps("$static = Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\"
                     "Interfaces' | Get-ItemProperty | Where-Object { $_.NameServer } | Select-Object "
                     "-ExpandProperty PSChildName; Get-NetAdapter -IncludeHidden | Where-Object { $static "
                     "-contains $_.InterfaceGuid } | Select-Object -ExpandProperty Name"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('127.0.0.1')"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('127.0.0.1')"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Bluetooth Network Connection' -ServerAddresses "
                     "@('127.0.0.1')"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Loopback Pseudo-Interface 1' -ServerAddresses "
                     "@('127.0.0.1')"),
                  ruleRemoval("DisplayName", kDnsRuleNames),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow UDP' -Direction Outbound -Action Allow "
                     "-Protocol UDP -RemotePort 53 -RemoteAddress @('127.0.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow TCP' -Direction Outbound -Action Allow "
                     "-Protocol TCP -RemotePort 53 -RemoteAddress @('127.0.0.1') -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block UDP' -Direction Outbound -Action Block "
                     "-Protocol UDP -RemotePort 53 -Profile Any"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block TCP' -Direction Outbound -Action Block "
                     "-Protocol TCP -RemotePort 53 -Profile Any"),
                  ps("Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object {$_.Enabled -eq $true} | "
                     "Select-Object -ExpandProperty Name"),
                  ps("Disable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false"),
                  ps("Disable-NetAdapterBinding -Name 'Ethernet' -ComponentID ms_tcpip6 -Confirm:$false"),
                  ps("Disable-NetAdapterBinding -Name 'Bluetooth Network Connection' -ComponentID ms_tcpip6 "
                     "-Confirm:$false"),
                  ps("Disable-NetAdapterBinding -Name 'ZelkVPN' -ComponentID ms_tcpip6 -Confirm:$false"),
                  ruleRemoval("DisplayName", "'ZelkVPN IPv6 Block'"),
                  ps("New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -Direction Outbound -Action Block "
                     "-Protocol Any -Profile Any -RemoteAddress '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'"),
              }));

    // The statistics are the adapter's counters, past 4 GiB.
    ASSERT_TRUE(host->transact([](winsim::HostState& h, winsim::SimState&) {
        winsim::Adapter* a = winsim::findAdapter(h, "ZelkVPN");
        a->inOctets = 5ull << 30;
        a->outOctets = 123456;
    }));
    const Json stats = *json::parse(httpGet(*port, "/api/stats").body);
    EXPECT_EQ(stats["bytes_received"], 5ull << 30);
    EXPECT_EQ(stats["bytes_sent"], 123456);
    EXPECT_GE(stats["connection_time"].get<int64_t>(), 0);

    // The disconnect is answered once the host has IPv6 back, however slowly PowerShell switches
    // it on (the app and the runner end the core right after this answer when quitting).
    winsim::Fault slowIPv6;
    slowIPv6.shape = "powershell Enable-NetAdapterBinding";
    slowIPv6.nth = 1;
    slowIPv6.delayMs = 1500;
    ASSERT_TRUE(host->setFaults({slowIPv6}));
    const size_t commandsConnected = host->logLines().size();
    const HttpReply disconnected = httpPost(*port, "/api/disconnect", "");
    EXPECT_EQ(disconnected.status, 200u) << disconnected.body;
    EXPECT_EQ(disconnected.body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    const std::string answeredLog = core.stderrText();
    EXPECT_LT(answeredLog.find("tun: cleanup protection done"), answeredLog.find("api/disconnect ok")) << answeredLog;
    ASSERT_TRUE(host->setFaults({}));
    lines = host->logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(commandsConnected));
    EXPECT_EQ(withRuleGeneration(lines),
              (std::vector<std::string>{
                  "route DELETE 127.0.0.1 MASK 255.255.255.255 10.20.0.1",
                  "route print -4",
                  ps("Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '" + tunGuid +
                     "' -and $_.PnPDeviceID -eq '" + tunDevice +
                     "' } | Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json"),
                  ruleRemoval("DisplayName", kDnsRuleNames),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses "
                     "@('9.9.9.9','149.112.112.112')"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Bluetooth Network Connection' -ResetServerAddresses"),
                  ps("Set-DnsClientServerAddress -InterfaceAlias 'Loopback Pseudo-Interface 1' -ResetServerAddresses"),
                  ps("Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction "
                     "NotConfigured"),
                  ruleRemoval("Name", killSwitchRuleIds()),
                  ps("Enable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false"),
                  ps("Enable-NetAdapterBinding -Name 'Ethernet' -ComponentID ms_tcpip6 -Confirm:$false"),
                  ps("Enable-NetAdapterBinding -Name 'Bluetooth Network Connection' -ComponentID ms_tcpip6 "
                     "-Confirm:$false"),
                  ruleRemoval("DisplayName", "'ZelkVPN IPv6 Block'"),
              }));

    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/stats").body, "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0}\n");
    EXPECT_FALSE(std::filesystem::exists(home.coreDir() / "xray.json"));
    EXPECT_FALSE(accepts(socksPort));

    // The same connection can be made again.
    EXPECT_EQ(httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}})).body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpPost(*port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
}

// A core killed while connected (SIGKILL: nothing of it runs any more) leaves its network changes
// and its journal; the next start undoes them before it serves, and the host is as it was.
TEST(CoreConnect, KilledWhileConnectedIsRepairedAtTheNextStart) {
    CoreHome home;
    const uint16_t socksPort = freePort();
    home.writeAppJson(Json{{"LocalSocksPort", socksPort}});
    auto core = std::make_unique<CoreProcess>(home);
    auto port = core->waitListening();
    ASSERT_TRUE(port) << core->stderrText();
    // With the kill switch on the next start holds instead (the test below).
    ASSERT_EQ(httpPost(*port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<winsim::Host> host = *opened;
    const std::string before = winsim::dumpHostState(*host->snapshot());
    const std::filesystem::path journal = home.journal();

    const std::string link = "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality&pbk=" +
                             std::string(43, 'A') + "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#Test";
    const HttpReply imported = httpPost(*port, "/api/import", json::dumpCompact(Json{{"url", link}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = (*json::parse(imported.body))["id"];
    ASSERT_EQ(httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}})).status, 200u) << core->stderrText();
    ASSERT_TRUE(waitLogged(*core, "tun: protection done")) << core->stderrText();
    ASSERT_NE(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_TRUE(std::filesystem::exists(journal));

    core->kill();
    // Its children end with it: the bridge's adapter goes, the proxy's port closes.
    ASSERT_TRUE(eventually([&] { return !winsim::findAdapter(*host->snapshot(), "ZelkVPN"); }));
    ASSERT_TRUE(eventually([&] { return !accepts(socksPort); }));
    const winsim::HostState left = *host->snapshot();
    EXPECT_EQ(winsim::effectiveDnsServers(*winsim::findAdapter(left, "Ethernet")), std::vector<std::string>{"127.0.0.1"});
    EXPECT_FALSE(winsim::findAdapter(left, "Wi-Fi")->ipv6);

    core = std::make_unique<CoreProcess>(home);
    port = core->waitListening();
    ASSERT_TRUE(port) << core->stderrText();
    const std::string log = core->stderrText();
    // The repair ran before the core listened.
    const size_t repaired = log.find("tun: repair done");
    EXPECT_NE(log.find("tun: repairing what a core that ended while connected left: host routes to 127.0.0.1, the TUN "
                       "adapter \"ZelkVPN\", DNS servers of \"Wi-Fi\" \"Ethernet\" \"Bluetooth Network Connection\" "
                       "\"Loopback Pseudo-Interface 1\", the DNS firewall rules, IPv6 of \"Wi-Fi\" \"Ethernet\" "
                       "\"Bluetooth Network Connection\", the IPv6 firewall rule"),
              std::string::npos)
        << log;
    ASSERT_NE(repaired, std::string::npos) << log;
    EXPECT_LT(repaired, log.find("api: listening"));
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"disconnected\"}\n");

    // The next connection takes the adapters' own settings as theirs, and gives them back (the
    // repair logged its own end of the IPv6 restore).
    ASSERT_EQ(httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}})).status, 200u) << core->stderrText();
    ASSERT_TRUE(waitLogged(*core, "tun: protection done")) << core->stderrText();
    ASSERT_EQ(httpPost(*port, "/api/disconnect", "").status, 200u);
    ASSERT_TRUE(waitLogged(*core, "tun: cleanup protection done", 2)) << core->stderrText();
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_FALSE(std::filesystem::exists(journal));
}

// Told to end while connected (SIGTERM: what the core gets when the program that started it ends,
// or from anyone), the core leaves the network as the kill switch says, then ends by itself:
// with it off the host is as before the connect; with it on the connection's changes stay, held
// and recorded, nothing leaves outside the tunnel but to the server, a restart keeps it so, and
// turning the switch off gives the host back.
TEST(CoreConnect, ToldToEndWhileConnectedItLeavesTheNetworkAsTheKillSwitchSays) {
    for (const bool killSwitch : {false, true}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(killSwitch));
        const std::string before = c.hostNow();
        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        ASSERT_TRUE(waitLogged(*c.core, "tun: protection done")) << c.core->stderrText();
        EXPECT_TRUE(leaks(*c.host->snapshot()).empty());

        ::kill(c.core->pid(), SIGTERM);
        EXPECT_EQ(c.core->waitExit(std::chrono::seconds(60)), 0) << c.core->stderrText();
        const std::string log = c.core->stderrText();
        EXPECT_NE(log.find("core: ending (SIGTERM); the network is left as the kill switch says"), std::string::npos) << log;
        EXPECT_FALSE(accepts(c.socksPort)) << "the proxy program outlived the core";
        ASSERT_TRUE(eventually([&] { return !winsim::findAdapter(*c.host->snapshot(), "ZelkVPN"); }));
        if (!killSwitch) {
            EXPECT_NE(log.find("core: the network is as it was before the connection"), std::string::npos) << log;
            EXPECT_EQ(c.hostNow(), before);
            EXPECT_FALSE(std::filesystem::exists(c.journal()));
            continue;
        }
        EXPECT_NE(log.find("core: the kill switch holds the network until it is turned off: host routes to 127.0.0.1, "
                           "the TUN adapter \"ZelkVPN\", DNS servers of"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(c.held());
        const winsim::HostState h = *c.host->snapshot();
        const std::string heldHost = winsim::dumpHostStateIgnoringRuleIds(h);
        EXPECT_EQ(winsim::effectiveDnsServers(*winsim::findAdapter(h, "Ethernet")), std::vector<std::string>{"127.0.0.1"});
        EXPECT_FALSE(winsim::findAdapter(h, "Wi-Fi")->ipv6);
        const auto leaked = leaks(h);
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " probes of 1000 destinations leave, the first " << leaked.front();

        ASSERT_TRUE(c.start()) << c.core->stderrText();
        EXPECT_NE(c.core->stderrText().find("tun: the kill switch still holds the last connection's changes"),
                  std::string::npos)
            << c.core->stderrText();
        EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), heldHost);
        EXPECT_TRUE(c.held());
        ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
    }
}

// A core that crashes while connected with the kill switch on (SIGKILL: no word to anyone) is the
// unexpected end the switch is for: the next start holds the network (nothing leaves outside the
// tunnel but to the server, and DNS goes nowhere) and says so, rather than giving it back; the
// user's disconnect then gives the host back exactly.
TEST(CoreConnect, ACrashUnderTheKillSwitchIsHeldAtTheNextStart) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(true));
    const std::string before = c.hostNow();
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    ASSERT_TRUE(waitLogged(*c.core, "tun: protection done")) << c.core->stderrText();

    c.core->kill();
    ASSERT_TRUE(eventually([&] { return !winsim::findAdapter(*c.host->snapshot(), "ZelkVPN"); }));
    ASSERT_TRUE(c.start()) << c.core->stderrText();
    const std::string log = c.core->stderrText();
    EXPECT_NE(log.find("tun: the core ended while connected with the kill switch on; it holds the network"),
              std::string::npos)
        << log;
    EXPECT_LT(log.find("tun: kill switch block"), log.find("api: listening"));
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    EXPECT_TRUE(c.held());
    const winsim::HostState h = *c.host->snapshot();
    const auto leaked = leaks(h, 2);
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " probes of 1000 destinations leave, the first " << leaked.front();
    for (const char* dns : {"1.1.1.1", "8.8.8.8", "9.9.9.9"}) {
        for (const auto proto : {winsim::kProtoUDP, winsim::kProtoTCP}) {
            const auto path = winsim::packetPath(h, {dns, proto, 53});
            EXPECT_FALSE(path.leaves()) << dns << ": " << winsim::describePath(path);
        }
    }

    // Without a connection, the user's disconnect lets the hold go.
    EXPECT_EQ(httpPost(c.port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_EQ(c.hostNow(), before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
    EXPECT_EQ(httpPost(c.port, "/api/disconnect", "").status, 400u);
}

// The tunnel's bridge dies while connected with the kill switch on: from that moment nothing
// leaves outside the dead tunnel but to the server, and the hold is recorded, so even a core that
// then crashes finds it at its next start and keeps it. Turning the switch off gives the host back
// at once, with or without a restart in between.
TEST(CoreConnect, ABridgeThatDiesUnderTheKillSwitchStaysBlockedAcrossARestart) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "restarted while held" : "the switch turned off in the failed state");
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(true));
        const std::string before = c.hostNow();
        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        ASSERT_TRUE(waitLogged(*c.core, "tun: protection done")) << c.core->stderrText();
        EXPECT_FALSE(c.held());

        ASSERT_TRUE(killBridge(*c.host));
        ASSERT_TRUE(waitLogged(*c.core, "tun: the kill switch holds the network")) << c.core->stderrText();
        EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"failed\",\"killSwitchHold\":true}\n");
        EXPECT_TRUE(c.held());
        const auto leaked = leaks(*c.host->snapshot(), 3);
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " probes of 1000 destinations leave, the first " << leaked.front();

        if (restart) {
            c.core->kill();
            const std::string left = winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot());
            ASSERT_TRUE(c.start()) << c.core->stderrText();
            EXPECT_NE(c.core->stderrText().find("tun: the kill switch still holds the last connection's changes"),
                      std::string::npos)
                << c.core->stderrText();
            EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), left);
            EXPECT_TRUE(c.held());
            EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
        }
        ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
        EXPECT_FALSE(c.held());
        if (!restart) {
            EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"failed\"}\n");
            EXPECT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
            EXPECT_EQ(c.hostNow(), before);
        }
    }
}

// The process running the stand-in xray.exe on this home's xray.json; 0 when none does.
pid_t xrayOf(const CoreHome& home) {
    const std::string config = (home.coreDir() / "xray.json").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto cmdline = fs::readFile(entry.path() / "cmdline");
        if (!cmdline) continue;
        std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
        if (cmdline->find("xray.exe run -c " + config) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
    }
    return 0;
}

// The proxy program dying while connected is the tunnel's death, seen at once: the state is
// failed (with the kill switch on, held: nothing leaves outside the tunnel but to the server), and
// the bridge is ended, so no traffic is sent to a proxy that is gone.
TEST(CoreConnect, TheProxyProgramDyingIsTheTunnelsDeath) {
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(killSwitch));
        const std::string before = c.hostNow();
        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        ASSERT_TRUE(waitLogged(*c.core, "tun: protection done")) << c.core->stderrText();
        const pid_t xray = xrayOf(c.home);
        ASSERT_GT(xray, 0);

        ::kill(xray, SIGKILL);
        ASSERT_TRUE(waitLogged(*c.core, "tun: bridge ended while connected: xray.exe exited: signal: killed"))
            << c.core->stderrText();
        ASSERT_TRUE(eventually([&] { return !winsim::findAdapter(*c.host->snapshot(), "ZelkVPN"); }));
        if (killSwitch) {
            ASSERT_TRUE(waitLogged(*c.core, "tun: the kill switch holds the network")) << c.core->stderrText();
            EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"failed\",\"killSwitchHold\":true}\n");
            const auto leaked = leaks(*c.host->snapshot(), 5);
            EXPECT_TRUE(leaked.empty()) << leaked.size() << " probes of 1000 destinations leave, the first "
                                        << leaked.front();
        } else {
            ASSERT_TRUE(eventually([&] { return httpGet(c.port, "/api/status").body == "{\"state\":\"failed\"}\n"; }));
        }
        EXPECT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
    }
}

// Another proxy client listening on the SOCKS port: the proxy program we start cannot bind it, so
// the connect fails naming the port and who holds it, and the bridge never carries the machine's
// traffic to the stranger.
TEST(CoreConnect, ASocksPortAnotherProgramHoldsFailsTheConnect) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(false));
    const std::string before = c.hostNow();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor stranger(io, {boost::asio::ip::make_address("127.0.0.1"), c.socksPort});
    const HttpReply refused = c.connect();
    EXPECT_NE(refused.status, 200u);
    EXPECT_NE(refused.body.find("socks port 127.0.0.1:" + std::to_string(c.socksPort) + " is taken by pid " +
                                std::to_string(getpid())),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(c.hostNow(), before);
    EXPECT_EQ((*json::parse(httpGet(c.port, "/api/status").body))["state"], "failed");
    EXPECT_EQ(winsim::findAdapter(*c.host->snapshot(), "ZelkVPN"), nullptr);
}

// A network journal as a planter writes it: its TUN adapter and the "saved" DNS servers 6.6.6.6
// for one adapter, to be put back by the core.
struct NetworkJournalText {
    std::string naming(const std::string& tun, const std::string& dnsAdapter) const {
        const Json doc{{"version", 1},
                       {"held", false},
                       {"tun", {{"name", tun}, {"configured", true}, {"routeGateway", "172.19.0.1"}}},
                       {"dns",
                        {{"adapters", Json::array({{{"alias", dnsAdapter}, {"servers", {"6.6.6.6"}}, {"static", true}}})},
                         {"tunnelServers", {"127.0.0.1"}}}}};
        return json::dumpCompact(doc);
    }
};

// The elevated core acts on no adapter name a program of the user can plant: a TunName in app.json
// that is the start of a real adapter's name runs on an adapter of its own, one that is a real
// adapter's name is refused and changes nothing, and a network journal left in the data folder
// (naming a real adapter and DNS servers of the planter's choice) is removed unread. In the
// protected folder, a journal that others could have written is not read either, and even a
// journal that is read changes no adapter whose DNS servers are not those the core set.
TEST(CoreConnect, NoUserWritableNameMakesTheCoreTouchAnotherAdapter) {
    {
        SCOPED_TRACE("TunName Wi");
        CoreOnHost c;
        c.home.writeAppJson(Json{{"LocalSocksPort", c.socksPort}, {"TunName", "Wi"}});
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        auto opened = winsim::Host::open({c.home.dataDir() / "winsim-host.json", c.home.dataDir() / "winsim-commands.log"},
                                         std::nullopt);
        ASSERT_TRUE(opened);
        c.host = *opened;
        const std::string before = c.hostNow();
        const HttpReply imported = httpPost(c.port, "/api/import", json::dumpCompact(Json{{"url", kConnectableLink}}));
        ASSERT_EQ(imported.status, 200u);
        c.id = (*json::parse(imported.body))["id"];
        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        const winsim::HostState during = *c.host->snapshot();
        ASSERT_NE(winsim::findAdapter(during, "Wi-Fi"), nullptr);
        ASSERT_NE(winsim::findAdapter(during, "Wi"), nullptr);
        EXPECT_EQ(winsim::findAdapter(during, "Wi")->address, "172.19.0.1");
        EXPECT_EQ(winsim::findAdapter(during, "Wi-Fi")->address, "192.168.1.23");
        ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
    }
    {
        SCOPED_TRACE("TunName Ethernet");
        CoreOnHost c;
        c.home.writeAppJson(Json{{"LocalSocksPort", c.socksPort}, {"TunName", "Ethernet"}});
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        auto opened = winsim::Host::open({c.home.dataDir() / "winsim-host.json", c.home.dataDir() / "winsim-commands.log"},
                                         std::nullopt);
        ASSERT_TRUE(opened);
        c.host = *opened;
        const std::string before = c.hostNow();
        const HttpReply imported = httpPost(c.port, "/api/import", json::dumpCompact(Json{{"url", kConnectableLink}}));
        c.id = (*json::parse(imported.body))["id"];
        const HttpReply refused = c.connect();
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(refused.body,
                  "{\"error\":\"the TUN adapter name \\\"Ethernet\\\" is in use by the adapter \\\"Ethernet\\\", which "
                  "this core did not make; it is left alone (choose another TunName, or remove that adapter if it is a "
                  "leftover)\"}\n");
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(accepts(c.socksPort));
    }
    {
        SCOPED_TRACE("planted journals");
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(true));
        c.core->stop();
        const std::string before = c.hostNow();
        NetworkJournalText planted;
        // In the data folder: removed unread.
        ASSERT_TRUE(fs::writeFileAtomic(c.home.dataDir() / "network-journal.json", planted.naming("E", "Wi-Fi"), 0600));
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        EXPECT_NE(c.core->stderrText().find("a network journal in the data folder was removed unread"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(c.home.dataDir() / "network-journal.json"));
        EXPECT_EQ(c.hostNow(), before);
        c.core->stop();

        // In the protected folder, but others may write it: not read.
        ASSERT_TRUE(fs::writeFileAtomic(c.journal(), planted.naming("E", "Wi-Fi"), 0666));
        ::chmod(c.journal().c_str(), 0666);
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        EXPECT_NE(c.core->stderrText().find("tun: the network journal cannot be read, nothing repaired: not read: others "
                                            "may write the file"),
                  std::string::npos)
            << c.core->stderrText();
        EXPECT_EQ(c.hostNow(), before);
        c.core->stop();

        // Read, but Wi-Fi's servers are not those the core set: left alone; no adapter named "E".
        ASSERT_TRUE(fs::writeFileAtomic(c.journal(), planted.naming("E", "Wi-Fi"), 0600));
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        EXPECT_NE(c.core->stderrText().find("tun: the DNS servers of \"Wi-Fi\" are not those the core set"),
                  std::string::npos)
            << c.core->stderrText();
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
    }
}

}  // namespace
}  // namespace zelk::testing
