#include "winsim/tests/support.h"

#include "common/base/strings.h"
#include "winsim/render.h"

namespace zelk::winsim {
namespace {

using testing::golden;
using testing::run;
using testing::sample;
using testing::state;

TEST(NetshRoute, PrintTheTablesWindowsPrints) {
    auto h = sample("laptop");
    EXPECT_EQ(run(*h, "netsh", {"interface", "ipv4", "show", "interfaces"}).output,
              golden("laptop-netsh-show-interfaces.txt"));
    EXPECT_EQ(run(*h, "route", {"print", "-4"}).output, golden("laptop-route-print-4.txt"));
    EXPECT_EQ(run(*sample("wired"), "ROUTE.EXE", {"PRINT", "-4"}).output, golden("wired-route-print-4.txt"));
    // "ip" is netsh's name for the ipv4 context.
    EXPECT_EQ(run(*h, "C:\\Windows\\System32\\netsh.exe", {"interface", "ip", "show", "interfaces"}).output,
              golden("laptop-netsh-show-interfaces.txt"));
}

// Each netsh shape the system sends, with what it must print and leave behind.
TEST(NetshRoute, NetshShapes) {
    struct Case {
        const char* host;
        std::vector<std::string> args;
        int exitCode;
        const char* output;
        std::function<void(const HostState&)> check;
    };
    const Case cases[] = {
        {"workstation",
         {"interface", "ip", "set", "address", "name=\"Kat’s Wi-Fi\"", "static", "10.9.0.2", "255.255.255.0"},
         0,
         "",
         [](const HostState& s) {
             const Adapter* a = findAdapter(s, "Kat’s Wi-Fi");
             EXPECT_FALSE(a->dhcp);
             EXPECT_EQ(a->address, "10.9.0.2");
             EXPECT_EQ(a->gateway, "");
         }},
        // The engine passes the name unquoted as one argument; netsh sees the same thing.
        {"workstation",
         {"interface", "ip", "set", "address", "name=Kat’s Wi-Fi", "static", "10.9.0.2", "255.255.255.0"},
         0,
         "",
         nullptr},
        {"laptop",
         {"interface", "ip", "set", "address", "name=Wi-Fi", "dhcp"},
         1,
         "DHCP is already enabled on this interface.\r\n",
         nullptr},
        {"wired",
         {"interface", "ip", "set", "address", "name=Ethernet", "dhcp"},
         0,
         "",
         [](const HostState& s) { EXPECT_TRUE(findAdapter(s, "Ethernet")->dhcp); }},
        {"laptop",
         {"interface", "ip", "set", "address", "name=Nope", "static", "10.9.0.2", "255.255.255.0"},
         1,
         "The filename, directory name, or volume label syntax is incorrect.\r\n",
         nullptr},
        {"laptop",
         {"interface", "ip", "set", "address", "name=Wi-Fi", "static", "10.9.0.300", "255.255.255.0"},
         1,
         "Invalid address parameter (10.9.0.300). It should be a valid IPv4 address.\r\n",
         nullptr},
        {"laptop",
         {"interface", "ipv4", "set", "subinterface", "name=Wi-Fi", "mtu=1400", "store=active"},
         0,
         "",
         [](const HostState& s) { EXPECT_EQ(findAdapter(s, "Wi-Fi")->mtu, 1400u); }},
        {"laptop",
         {"interface", "ipv4", "set", "subinterface", "name=Gone", "mtu=1400", "store=active"},
         1,
         "Element not found.\r\n",
         nullptr},
        {"laptop",
         {"interface", "set", "interface", "name=Wi-Fi", "newname=\"Wi-Fi 9\""},
         0,
         "",
         [](const HostState& s) { EXPECT_NE(findAdapter(s, "Wi-Fi 9"), nullptr); }},
        {"laptop",
         {"interface", "set", "interface", "name=Wi-Fi", "newname=Ethernet"},
         1,
         "Cannot create a file when that file already exists.\r\n",
         nullptr},
        {"laptop",
         {"interface", "ip", "set", "dns", "name=Wi-Fi", "static", "1.1.1.1"},
         0,
         "",
         [](const HostState& s) {
             EXPECT_EQ(effectiveDnsServers(*findAdapter(s, "Wi-Fi")), std::vector<std::string>{"1.1.1.1"});
         }},
        {"laptop",
         {"interface", "ip", "add", "dns", "name=Ethernet", "1.1.1.1"},
         0,
         "",
         [](const HostState& s) {
             EXPECT_EQ(findAdapter(s, "Ethernet")->dnsServers,
                       (std::vector<std::string>{"9.9.9.9", "149.112.112.112", "1.1.1.1"}));
         }},
        {"laptop",
         {"interface", "ip", "add", "dns", "name=Ethernet", "9.9.9.9"},
         1,
         "The object is already in the list.\r\n",
         nullptr},
        {"laptop",
         {"interface", "ip", "sett", "address", "name=Wi-Fi", "dhcp"},
         1,
         "The following command was not found: interface ip sett address name=Wi-Fi dhcp.\r\n",
         nullptr},
        {"laptop",
         {"interface", "ip", "set", "address", "name=Wi-Fi", "static", "10.0.0.2", "255.0.0.0", "10.0.0.1", "1", "x", "y",
          "z", "w"},
         1,
         "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n",
         nullptr},
    };
    for (const auto& c : cases) {
        auto h = sample(c.host);
        const auto r = run(*h, "netsh", c.args);
        const std::string what = join(c.args, " ");
        EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.output;
        EXPECT_EQ(r.output, c.output) << what;
        if (c.check) c.check(state(*h));
    }
}

TEST(NetshRoute, FirewallShowRuleMatchesNamesLiterally) {
    auto h = sample("laptop");
    const auto none = run(*h, "netsh", {"advfirewall", "firewall", "show", "rule", "name=ZelkVPN - *"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.output, "No rules match the specified criteria.\r\n");
    const auto one = run(*h, "netsh", {"advfirewall", "firewall", "show", "rule", "name=Block Telemetry Upload"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_NE(one.output.find("RemoteIP:                             13.69.239.72/32\r\n"), std::string::npos) << one.output;
    EXPECT_NE(one.output.find("RemotePort:                           443\r\n"), std::string::npos);
}

TEST(NetshRoute, RouteAddDeleteAndTheirMessages) {
    auto h = sample("laptop");
    auto add = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "ADD");
        return run(*h, "route", a);
    };
    // Host route through the default gateway; the interface follows from the gateway.
    EXPECT_EQ(add({"203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}).output, " OK!\r\n");
    // route.exe reports failures in text and still ends with exit code 0.
    const auto again = add({"203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, "The route addition failed: The object already exists.\r\n\r\n");
    const auto away = add({"203.0.113.8", "MASK", "255.255.255.255", "172.16.0.1"});
    EXPECT_TRUE(startsWith(away.output, "The route addition failed: Either the interface index is wrong"));
    EXPECT_TRUE(startsWith(add({"10.0.0.0", "MASK", "128.0.0.0", "10.20.0.1", "IF", "7"}).output,
                           "The route addition failed: The specified mask parameter is invalid."));
    EXPECT_TRUE(startsWith(add({"1.1.1.0", "MASK", "255.255.255.0", "10.20.0.1", "IF", "12"}).output,
                           "The route addition failed: Either the interface index is wrong"));

    const std::string table = run(*h, "route", {"print", "-4"}).output;
    EXPECT_NE(table.find("      203.0.113.7  255.255.255.255        10.20.0.1       10.20.0.57     26\r\n"),
              std::string::npos)
        << table;

    EXPECT_EQ(run(*h, "route", {"DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}).output, " OK!\r\n");
    const auto gone = run(*h, "route", {"DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"});
    EXPECT_EQ(gone.exitCode, 0);
    EXPECT_EQ(gone.output, "The route deletion failed: Element not found.\r\n\r\n");
    EXPECT_TRUE(state(*h).routes.empty());
}

// A route whose gateway is the interface's own address is on-link, and the route goes away
// with its adapter.
TEST(NetshRoute, TunnelRoutesAreOnLinkAndVanishWithTheAdapter) {
    HostState s = *sampleHost("laptop");
    Adapter tun;
    tun.name = "ZelkVPN";
    tun.description = "Wintun Userspace Tunnel";
    tun.index = 42;
    tun.dhcp = false;
    tun.address = "172.19.0.1";
    tun.mask = "255.255.255.0";
    tun.metric = 5;
    tun.pnpDeviceId = "SWD\\Wintun\\{X}";
    s.adapters.push_back(tun);
    auto h = Host::inMemory(s);
    EXPECT_EQ(run(*h, "route", {"ADD", "0.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "42"}).output, " OK!\r\n");
    EXPECT_EQ(run(*h, "route", {"ADD", "128.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "42"}).output, " OK!\r\n");
    const std::string table = run(*h, "route", {"print", "-4"}).output;
    EXPECT_NE(table.find("          0.0.0.0        128.0.0.0         On-link        172.19.0.1      6\r\n"),
              std::string::npos)
        << table;
    // Deleting by the gateway the core added it with finds the on-link route.
    EXPECT_EQ(run(*h, "route", {"DELETE", "128.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "42"}).output, " OK!\r\n");

    const auto removed = testing::ps(*h,
                                     "Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -eq 'ZelkVPN' } | "
                                     "ForEach-Object { pnputil /remove-device $_.PnPDeviceID }");
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_NE(removed.output.find("Device removed successfully."), std::string::npos);
    EXPECT_TRUE(state(*h).routes.empty());
    EXPECT_EQ(run(*h, "route", {"print", "-4"}).output, golden("laptop-route-print-4.txt"));
}

// A German or Russian Windows answers with the same exit codes but other words: route.exe's
// failures, its table's headings and "On-link", netsh's errors and its interface states.
TEST(NetshRoute, AnswersInTheHostsLanguage) {
    struct Case {
        const char* language;
        const char* exists;
        const char* notFound;
        const char* onLink;
        const char* dhcpOn;
        const char* state;
    };
    const Case cases[] = {
        {"de-DE", "Fehler beim Hinzufügen der Route: Das Objekt ist bereits vorhanden.\r\n\r\n",
         "Fehler beim Löschen der Route: Element nicht gefunden.\r\n\r\n", "Auf Verbindung",
         "DHCP ist auf dieser Schnittstelle bereits aktiviert.\r\n", "Verbunden"},
        {"ru-RU", "Ошибка добавления маршрута: Объект уже существует.\r\n\r\n",
         "Ошибка удаления маршрута: Элемент не найден.\r\n\r\n", "On-link", "DHCP уже включен на этом интерфейсе.\r\n",
         "подключено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        HostState s = *sampleHost("laptop");
        s.language = c.language;
        auto h = Host::inMemory(s);
        const std::vector<std::string> add{"ADD", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"};
        EXPECT_EQ(run(*h, "route", add).output, " OK!\r\n");
        const auto again = run(*h, "route", add);
        EXPECT_EQ(again.exitCode, 0);
        EXPECT_EQ(again.output, c.exists);
        const std::string table = run(*h, "route", {"print", "-4"}).output;
        EXPECT_NE(table.find(std::string(c.onLink) + "        10.20.0.57"), std::string::npos) << table;
        EXPECT_EQ(table.find("Active Routes"), std::string::npos);
        const std::vector<std::string> del{"DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"};
        EXPECT_EQ(run(*h, "route", del).output, " OK!\r\n");
        EXPECT_EQ(run(*h, "route", del).output, c.notFound);
        const auto dhcp = run(*h, "netsh", {"interface", "ip", "set", "address", "name=Wi-Fi", "dhcp"});
        EXPECT_EQ(dhcp.exitCode, 1);
        EXPECT_EQ(dhcp.output, c.dhcpOn);
        const std::string interfaces = run(*h, "netsh", {"interface", "ipv4", "show", "interfaces"}).output;
        EXPECT_NE(interfaces.find(std::string(c.state) + "  "), std::string::npos) << interfaces;
        EXPECT_EQ(interfaces.find("connected"), std::string::npos) << interfaces;
    }
}

TEST(NetshRoute, UnknownToolsAndShapesFailLoudly) {
    auto h = sample("laptop");
    for (const auto& [prog, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"arp", {"-a"}},
             {"route", {"CHANGE", "1.2.3.4", "MASK", "255.255.255.255", "10.20.0.1"}},
             {"route", {"-f", "print"}},
             {"ipconfig", {"/release"}},
             {"pnputil", {"/enum-devices"}}}) {
        const auto r = run(*h, prog, args);
        EXPECT_EQ(r.exitCode, 1) << prog;
        EXPECT_TRUE(startsWith(r.output, "winsim: ")) << r.output;
    }
    EXPECT_EQ(run(*h, "ipconfig", {"/flushdns"}).output,
              "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
}

}  // namespace
}  // namespace zelk::winsim
