#include <gtest/gtest.h>

#include "common/fs/files.h"
#include "core/platform/windows/netcmd.h"
#include "core/tests/platform/recording_runner.h"
#include "winsim/host.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform {
namespace {

using testing::RecordingRunner;
using Args = std::vector<std::string>;

std::string testdata(const std::string& name) { return *fs::readFile(std::string(PLATFORM_TESTDATA) + "/" + name); }

const Args kPs{"powershell", "-NoProfile", "-NonInteractive", "-Command"};
Args ps(const std::string& script) {
    Args a = kPs;
    a.push_back(script);
    return a;
}

TEST(NetCommands, NetshNamesAndValues) {
    EXPECT_EQ(formatNetshName("Ethernet"), "name=Ethernet");
    EXPECT_EQ(formatNetshName("Ethernet 2"), "name=\"Ethernet 2\"");
    EXPECT_EQ(formatNetshName("a\tb"), "name=\"a\tb\"");
    EXPECT_EQ(formatNetshName("Kat’s Wi-Fi"), "name=\"Kat’s Wi-Fi\"");
    EXPECT_EQ(formatNetshValue("newname", "ZelkVPN"), "newname=ZelkVPN");
    EXPECT_EQ(formatNetshValue("newname", "Zelk VPN"), "newname=\"Zelk VPN\"");
}

// The exact argument lists of every wrapper.
TEST(NetCommands, GoldenArgumentLists) {
    const struct {
        std::function<Status(proc::CommandRunner&)> call;
        std::vector<Args> expected;
    } cases[] = {
        {[](auto& r) { return setInterfaceAddress(r, "ZelkVPN", "172.19.0.1", "255.255.255.0"); },
         {{"netsh", "interface", "ip", "set", "address", "name=ZelkVPN", "static", "172.19.0.1", "255.255.255.0"}}},
        {[](auto& r) { return setInterfaceMTU(r, "Zelk VPN", 1500); },
         {ps("Set-NetIPInterface -InterfaceAlias 'Zelk VPN' -NlMtuBytes 1500 -ErrorAction Stop")}},
        {[](auto& r) { return setInterfaceDHCP(r, "Ethernet 2"); },
         {{"netsh", "interface", "ip", "set", "address", "name=\"Ethernet 2\"", "dhcp"}}},
        {[](auto& r) { return renameInterface(r, "ZelkVPN 1", "ZelkVPN"); },
         {{"netsh", "interface", "set", "interface", "name=\"ZelkVPN 1\"", "newname=ZelkVPN"}}},
        {[](auto& r) { return addRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 44); },
         {{"route", "ADD", "0.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "44"}}},
        {[](auto& r) { return deleteRoute(r, "128.0.0.0", "128.0.0.0", "172.19.0.1", 44); },
         {{"route", "DELETE", "128.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "44"}}},
        {[](auto& r) { return addHostRoute(r, "203.0.113.7", "10.20.0.1"); },
         {{"route", "ADD", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}}},
        {[](auto& r) { return deleteHostRoute(r, "203.0.113.7", "10.20.0.1"); },
         {{"route", "DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}}},
        {[](auto& r) { return interfaceIndex(r, "ZelkVPN").ok() ? Status{} : Status{}; },
         {{"netsh", "interface", "ipv4", "show", "interfaces"}}},
        {[](auto& r) { return defaultGatewayIPv4(r).ok() ? Status{} : Status{}; }, {{"route", "print", "-4"}}},
        {[](auto& r) { return listNetAdapters(r, "ZelkVPN").ok() ? Status{} : Status{}; },
         {ps("Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'ZelkVPN*'} | Select-Object Name,Status,PnPDeviceID | ConvertTo-Json")}},
        {[](auto& r) { return removeNetAdapter(r, "Kat’s Tunnel"); },
         {ps("Get-NetAdapter -IncludeHidden | Where-Object { $_.Name -eq 'Kat’’s Tunnel' -and $_.PnPDeviceID -like "
             "'SWD\\Wintun\\*' } | ForEach-Object { pnputil /remove-device $_.PnPDeviceID }")}},
    };
    for (const auto& c : cases) {
        RecordingRunner r;
        [[maybe_unused]] auto st = c.call(r);
        EXPECT_EQ(r.calls, c.expected);
    }
}

TEST(NetCommands, RunReportsProgramArgumentsCauseAndOutput) {
    RecordingRunner r;
    r.reply(1, "The filename, directory name, or volume label syntax is incorrect.\r\n\r\n");
    const auto st = setInterfaceDHCP(r, "Nope");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "netsh interface ip set address name=Nope dhcp: exit status 1 (The filename, directory name, or volume label "
              "syntax is incorrect.)");
    r.answers.emplace_back(Error("start netsh: not a known system tool", proc::kStartFailed));
    const auto start = setInterfaceDHCP(r, "Wi-Fi");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message(),
              "netsh interface ip set address name=Wi-Fi dhcp: start netsh: not a known system tool ()");
}

TEST(NetCommands, MtuTriesPowerShellThenNetsh) {
    RecordingRunner none;
    EXPECT_TRUE(setInterfaceMTU(none, "ZelkVPN", 0));
    EXPECT_TRUE(setInterfaceMTU(none, "ZelkVPN", -5));
    EXPECT_TRUE(none.calls.empty());

    RecordingRunner fallback;
    fallback.reply(1, "Set-NetIPInterface : No matching MSFT_NetIPInterface objects found");
    fallback.reply(1, "Element not found.\r\n");
    const auto st = setInterfaceMTU(fallback, "ZelkVPN", 1500);
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().message(),
        "netsh interface ipv4 set subinterface name=ZelkVPN mtu=1500 store=active: exit status 1 (Element not found.)");
    ASSERT_EQ(fallback.calls.size(), 2u);
    EXPECT_EQ(fallback.calls[1],
              (Args{"netsh", "interface", "ipv4", "set", "subinterface", "name=ZelkVPN", "mtu=1500", "store=active"}));
}

// route.exe ends with exit code 0 when a change fails; the text decides.
TEST(NetCommands, RouteResultsFromTheirText) {
    const struct {
        int code;
        const char* output;
        bool addOk;
    } cases[] = {
        {0, " OK!\r\n", true},
        {0, "The route addition failed: The object already exists.\r\n\r\n", true},
        {1, "The route addition failed: The Object already exists.\r\n", true},
        {0,
         "The route addition failed: Either the interface index is wrong or the gateway does not lie on the same "
         "network as the interface. Check the IP Address Table for the machine.\r\n\r\n",
         false},
        {1, "", false},
    };
    for (const auto& c : cases) {
        RecordingRunner r;
        r.reply(c.code, c.output);
        r.reply(c.code, c.output);
        EXPECT_EQ(addRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 44).ok(), c.addOk) << c.output;
        EXPECT_EQ(addHostRoute(r, "203.0.113.7", "10.20.0.1").ok(), c.addOk) << c.output;
    }
    RecordingRunner r;
    r.reply(0, "The route deletion failed: Element not found.\r\n\r\n");
    const auto st = deleteHostRoute(r, "203.0.113.7", "10.20.0.1");
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().message(),
        "route DELETE 203.0.113.7 MASK 255.255.255.255 10.20.0.1: route reported a failure (The route deletion failed: "
        "Element not found.)");
}

TEST(NetCommands, InterfaceTableMatchesWholeNames) {
    const auto lines = parseInterfaceTable(testdata("netsh-interfaces.txt"));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].name, "Loopback Pseudo-Interface 1");
    EXPECT_EQ(lines[2].index, 4u);
    EXPECT_EQ(lines[2].name, "Ethernet 2");

    RecordingRunner r;
    r.answer = [](const std::string&) -> Result<proc::CommandOutput> {
        return proc::CommandOutput{0, testdata("netsh-interfaces.txt")};
    };
    EXPECT_EQ(*interfaceIndex(r, "ZelkVPN"), 44u);
    EXPECT_EQ(*interfaceIndex(r, "Ethernet 2"), 4u);
    // "VPN" ends two names in the table but is neither of them.
    const auto vpn = interfaceIndex(r, "VPN");
    ASSERT_FALSE(vpn);
    EXPECT_EQ(vpn.error().message(), "interface \"VPN\" not found");
    EXPECT_FALSE(interfaceIndex(r, "Idx"));

    RecordingRunner failing;
    failing.reply(1, "The following command was not found: interface ipv4 show interfaces.");
    const auto f = interfaceIndex(failing, "ZelkVPN");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), "netsh interface ipv4 show interfaces: exit status 1");
}

TEST(NetCommands, DefaultGatewayFromRoutePrint) {
    const struct {
        const char* file;
        std::optional<std::string> gateway;
    } cases[] = {
        {"route-print-tunnel.txt", "10.20.0.1"},  // lowest metric wins; on-link and half routes do not count
        {"route-print-equal-metrics.txt", "192.168.1.1"},
        {"route-print-no-default.txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDefaultGateway(testdata(c.file)), c.gateway) << c.file;

    RecordingRunner none;
    none.reply(0, testdata("route-print-no-default.txt"));
    EXPECT_EQ(defaultGatewayIPv4(none).error().message(), "default gateway not found");
    RecordingRunner failing;
    failing.reply(1, "");
    EXPECT_EQ(defaultGatewayIPv4(failing).error().message(), "route print -4: exit status 1");
}

TEST(NetCommands, ResolveAndUnique) {
    EXPECT_TRUE(resolveHostIPv4("").empty());
    EXPECT_EQ(resolveHostIPv4("203.0.113.7"), std::vector<std::string>{"203.0.113.7"});
    EXPECT_EQ(resolveHostIPv4("::ffff:203.0.113.7"), std::vector<std::string>{"203.0.113.7"});
    EXPECT_TRUE(resolveHostIPv4("2001:db8::1").empty());
    EXPECT_EQ(resolveHostIPv4("localhost"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_TRUE(resolveHostIPv4("no-such-host.invalid").empty());

    EXPECT_EQ(uniqueStrings({" 1.1.1.1", "1.1.1.1", "", "  ", "8.8.8.8", "1.1.1.1 "}),
              (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
}

TEST(NetCommands, AdapterListings) {
    EXPECT_TRUE(parseNetAdapters("")->empty());
    EXPECT_TRUE(parseNetAdapters(" null\r\n")->empty());
    const auto one = parseNetAdapters("{\r\n    \"Name\":  \"ZelkVPN 2\",\r\n    \"Status\":  \"Not Present\"\r\n}\r\n");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].Status, "Not Present");
    const auto two = parseNetAdapters(R"([{"Name":"ZelkVPN","Status":"Up"},{"name":"ZelkVPN 2","status":"Disconnected"}])");
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1].Name, "ZelkVPN 2");
    EXPECT_FALSE(parseNetAdapters("{\"Name\":"));
    EXPECT_FALSE(parseNetAdapters("\"text\""));

    RecordingRunner failing;
    failing.reply(1, "Get-NetAdapter : something");
    EXPECT_EQ(listNetAdapters(failing, "ZelkVPN").error().message(), "exit status 1");
    // Wildcards in the prefix match only themselves.
    RecordingRunner r;
    [[maybe_unused]] auto ignored = listNetAdapters(r, "Zelk[1]*'");
    EXPECT_EQ(
        r.calls[0].back(),
        "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'Zelk`[1`]`*''*'} | Select-Object Name,Status,PnPDeviceID | "
        "ConvertTo-Json");
    RecordingRunner bad;
    EXPECT_FALSE(listNetAdapters(bad, "Zelk\nVPN"));
    EXPECT_TRUE(bad.calls.empty());
}

// No bridge of the core runs when it is called: the Wintun adapter of exactly the name goes, up or
// not, and a second listing tells whether it could be removed. Nothing else is ever removed: not
// an adapter whose name only begins with it, and not one of another kind (a physical adapter of
// that name is named, so the caller refuses the name).
TEST(NetCommands, CleanupRemovesOnlyTheTunnelAdapterOfExactlyThatName) {
    const std::string tunnel = R"("PnPDeviceID":"SWD\\Wintun\\{0F0F0F0F-0000-4000-A000-000000000001}")";
    const std::string physical = R"("PnPDeviceID":"PCI\\VEN_8086&DEV_06F0\\3&11583659&0&A3")";
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::pair<int, std::string>> replies;
        std::vector<std::string> removed, left, foreign;
        size_t calls;
    };
    const std::vector<Case> cases = {
        {"the tunnel adapter of the name, and longer names beside it",
         "ZelkVPN",
         {{0, R"([{"Name":"zelkvpn","Status":"up",)" + tunnel + R"(},{"Name":"ZelkVPN 2","Status":"Up",)" + tunnel + "}]"},
          {0, ""},
          {0, R"({"Name":"ZelkVPN 2","Status":"Up",)" + tunnel + "}"}},
         {"zelkvpn"},
         {},
         {},
         3},
        {"its removal fails",
         "ZelkVPN",
         {{0, "{\"Name\":\"ZelkVPN\",\"Status\":\"Not Present\"," + tunnel + "}"},
          {1, "Failed to remove device"},
          {0, "{\"Name\":\"ZelkVPN\",\"Status\":\"Not Present\"," + tunnel + "}"}},
         {},
         {"ZelkVPN"},
         {},
         3},
        {"a short name that begins a physical adapter's",
         "Wi",
         {{0, "{\"Name\":\"Wi-Fi\",\"Status\":\"Up\"," + physical + "}"}},
         {},
         {},
         {},
         1},
        {"a physical adapter of the name",
         "Ethernet",
         {{0, "{\"Name\":\"Ethernet\",\"Status\":\"Up\"," + physical + "}"}},
         {},
         {},
         {"Ethernet"},
         1},
        {"an adapter of the name whose kind is not listed",
         "ZelkVPN",
         {{0, R"({"Name":"ZelkVPN","Status":"Up"})"}},
         {},
         {},
         {"ZelkVPN"},
         1},
        {"nothing found", "ZelkVPN", {{0, ""}}, {}, {}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingRunner r;
        for (const auto& [code, text] : c.replies) r.reply(code, text);
        auto stale = cleanupTunAdapters(r, c.name);
        ASSERT_TRUE(stale) << stale.error().message();
        EXPECT_EQ(stale->removed, c.removed);
        EXPECT_EQ(stale->left, c.left);
        EXPECT_EQ(stale->foreign, c.foreign);
        ASSERT_EQ(r.calls.size(), c.calls);
        if (c.calls == 3) {
            // The removal names the adapter and checks its kind once more.
            EXPECT_NE(r.calls[1].back().find("-eq '" + (c.removed.empty() ? c.left[0] : c.removed[0]) +
                                             "' -and $_.PnPDeviceID -like 'SWD\\Wintun\\*'"),
                      std::string::npos)
                << r.calls[1].back();
            EXPECT_EQ(r.calls[2], r.calls[0]);
        }
    }

    RecordingRunner failing;
    failing.reply(1, "");
    EXPECT_FALSE(cleanupTunAdapters(failing, "ZelkVPN"));
}

TEST(NetCommands, FindByPrefixIsCaseSensitiveAndTakesTunnelsOnly) {
    RecordingRunner r;
    r.answer = [](const std::string&) -> Result<proc::CommandOutput> {
        return proc::CommandOutput{0, R"([{"Name":"zelkvpn","Status":"Up","PnPDeviceID":"SWD\\Wintun\\{A}"},)"
                                      R"({"Name":"ZelkVPN-Fi","Status":"Up","PnPDeviceID":"PCI\\VEN_8086"},)"
                                      R"({"Name":"ZelkVPN 1","Status":"Up","PnPDeviceID":"SWD\\Wintun\\{B}"}])"};
    };
    EXPECT_EQ(*findInterfaceByPrefix(r, "ZelkVPN"), "ZelkVPN 1");
    EXPECT_EQ(*findInterfaceByPrefix(r, "Other"), "");
}

// The same layer against the simulated host: what each command does to the machine.
TEST(NetCommands, OnTheSimulatedHost) {
    auto host = winsim::Host::inMemory(*winsim::sampleHost("workstation"));
    winsim::SimulatedCommandRunner r(host);

    // Only the adapter of exactly the name would go: "ZelkVPN 2" is another one.
    ASSERT_TRUE(cleanupTunAdapters(r, "ZelkVPN"));
    EXPECT_NE(winsim::findAdapter(*host->snapshot(), "ZelkVPN 2"), nullptr);
    ASSERT_TRUE(cleanupTunAdapters(r, "ZelkVPN 2"));
    EXPECT_EQ(winsim::findAdapter(*host->snapshot(), "ZelkVPN 2"), nullptr);

    EXPECT_EQ(*interfaceIndex(r, "Kat’s Wi-Fi"), 17u);
    ASSERT_TRUE(setInterfaceAddress(r, "Kat’s Wi-Fi", "10.9.0.2", "255.255.255.0"));
    ASSERT_TRUE(setInterfaceMTU(r, "Kat’s Wi-Fi", 1400));
    auto s = *host->snapshot();
    EXPECT_EQ(winsim::findAdapter(s, "Kat’s Wi-Fi")->address, "10.9.0.2");
    EXPECT_EQ(winsim::findAdapter(s, "Kat’s Wi-Fi")->mtu, 1400u);
    ASSERT_TRUE(setInterfaceDHCP(r, "Kat’s Wi-Fi"));
    EXPECT_FALSE(setInterfaceDHCP(r, "Kat’s Wi-Fi"));  // "DHCP is already enabled on this interface."
    ASSERT_TRUE(renameInterface(r, "Ethernet 2", "Zelk Test"));
    EXPECT_EQ(*interfaceIndex(r, "Zelk Test"), 4u);
    EXPECT_EQ(*defaultGatewayIPv4(r), "192.168.178.1");
    ASSERT_TRUE(addHostRoute(r, "203.0.113.7", "192.168.178.1"));
    ASSERT_TRUE(addHostRoute(r, "203.0.113.7", "192.168.178.1"));
    EXPECT_FALSE(addHostRoute(r, "203.0.113.8", "172.16.0.1"));
    ASSERT_TRUE(deleteHostRoute(r, "203.0.113.7", "192.168.178.1"));
    EXPECT_TRUE(host->snapshot()->routes.empty());
}

}  // namespace
}  // namespace zelk::platform
