// The built core on the simulated Windows host, from the outside: import a share link, connect,
// read the state and the statistics, disconnect, and find the host as it was.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
using json::Json;

uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// Waits until the core has logged text as often as given (its background tasks log their end).
bool waitLogged(const CoreProcess& core, const std::string& text, size_t times = 1) {
    for (int k = 0; k < 500; ++k) {
        const std::string err = core.stderrText();
        size_t n = 0;
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        if (n >= times) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string ps(const std::string& script) { return "powershell -NoProfile -NonInteractive -Command \"" + script + "\""; }

bool accepts(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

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

    const std::string link =
        "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality&pbk=" +
        std::string(43, 'A') + "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#Test";
    const HttpReply imported = httpPost(*port, "/api/import", json::dumpCompact(Json{{"url", link}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = (*json::parse(imported.body))["id"];

    const HttpReply connected = httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}}));
    ASSERT_EQ(connected.status, 200u) << connected.body << core.stderrText();
    EXPECT_EQ(connected.body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"connected\"}\n");
    EXPECT_TRUE(accepts(socksPort));
    EXPECT_TRUE(std::filesystem::exists(home.dataDir() / "xray.json"));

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
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "powershell -NoProfile -NonInteractive -Command \"Get-NetAdapter -IncludeHidden | Where-Object "
                         "{$_.Name -like 'ZelkVPN*'} | Select-Object Name,Status | ConvertTo-Json\"",
                         lookup,
                         "route print -4",
                         "route ADD 127.0.0.1 MASK 255.255.255.255 10.20.0.1",
                         "netsh interface ip set address name=ZelkVPN static 172.19.0.1 255.255.255.0",
                         "powershell -NoProfile -NonInteractive -Command \"Set-NetIPInterface -InterfaceAlias 'ZelkVPN' "
                         "-NlMtuBytes 1500 -ErrorAction Stop\"",
                         lookup,
                         "route ADD 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
                         "route ADD 128.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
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
                         ps("Get-NetFirewallRule -DisplayName 'ZelkVPN DNS *' -ErrorAction SilentlyContinue | "
                            "Remove-NetFirewallRule"),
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
                         ps("Get-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -ErrorAction SilentlyContinue | "
                            "Remove-NetFirewallRule"),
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
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "route DELETE 127.0.0.1 MASK 255.255.255.255 10.20.0.1",
                         lookup,
                         "netsh interface ip set address name=ZelkVPN dhcp",
                         ps("Get-NetFirewallRule -DisplayName 'ZelkVPN DNS *' -ErrorAction SilentlyContinue | "
                            "Remove-NetFirewallRule"),
                         ps("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses"),
                         ps("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses "
                            "@('9.9.9.9','149.112.112.112')"),
                         ps("Set-DnsClientServerAddress -InterfaceAlias 'Bluetooth Network Connection' -ResetServerAddresses"),
                         ps("Set-DnsClientServerAddress -InterfaceAlias 'Loopback Pseudo-Interface 1' -ResetServerAddresses"),
                         ps("Enable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false"),
                         ps("Enable-NetAdapterBinding -Name 'Ethernet' -ComponentID ms_tcpip6 -Confirm:$false"),
                         ps("Enable-NetAdapterBinding -Name 'Bluetooth Network Connection' -ComponentID ms_tcpip6 "
                            "-Confirm:$false"),
                         ps("Get-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -ErrorAction SilentlyContinue | "
                            "Remove-NetFirewallRule"),
                     }));

    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/stats").body, "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0}\n");
    EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "xray.json"));
    EXPECT_FALSE(accepts(socksPort));

    // The same connection can be made again.
    EXPECT_EQ(httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}})).body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpPost(*port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
}

// Polls until done holds; false when it still does not after a minute.
bool eventually(const std::function<bool()>& done) {
    for (int k = 0; k < 3000; ++k) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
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
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<winsim::Host> host = *opened;
    const std::string before = winsim::dumpHostState(*host->snapshot());
    const std::filesystem::path journal = home.dataDir() / "network-journal.json";

    const std::string link =
        "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality&pbk=" +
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

}  // namespace
}  // namespace zelk::testing
