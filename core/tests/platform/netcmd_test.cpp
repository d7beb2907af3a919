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

// The identity of the bridge's adapter in these tests: Wintun names its device after the GUID.
const AdapterIdentity kOurs{"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}", "SWD\\Wintun\\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}"};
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
        // Each route change is read back from the table.
        {[](auto& r) { return addRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 44); },
         {{"route", "ADD", "0.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "44"}, {"route", "print", "-4"}}},
        {[](auto& r) { return deleteRoute(r, "128.0.0.0", "128.0.0.0", "172.19.0.1", 44); },
         {{"route", "DELETE", "128.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "44"}, {"route", "print", "-4"}}},
        {[](auto& r) { return addHostRoute(r, "203.0.113.7", "10.20.0.1"); },
         {{"route", "ADD", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}, {"route", "print", "-4"}}},
        {[](auto& r) { return deleteHostRoute(r, "203.0.113.7", "10.20.0.1"); },
         {{"route", "DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"}, {"route", "print", "-4"}}},
        {[](auto& r) { return interfaceIndex(r, "ZelkVPN").ok() ? Status{} : Status{}; },
         {{"netsh", "interface", "ipv4", "show", "interfaces"}}},
        {[](auto& r) { return defaultGatewayIPv4(r).ok() ? Status{} : Status{}; }, {{"route", "print", "-4"}}},
        {[](auto& r) { return listNetAdapters(r, "ZelkVPN").ok() ? Status{} : Status{}; },
         {ps("Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'ZelkVPN*'} | Select-Object "
             "Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json")}},
        {[](auto& r) { return findNetAdapter(r, kOurs).ok() ? Status{} : Status{}; },
         {ps("Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}' "
             "-and $_.PnPDeviceID -eq 'SWD\\Wintun\\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}' } | Select-Object "
             "Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json")}},
        {[](auto& r) { return removeNetAdapter(r, kOurs); },
         {ps("Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}' "
             "-and $_.PnPDeviceID -eq 'SWD\\Wintun\\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}' } | ForEach-Object { "
             "pnputil /remove-device $_.PnPDeviceID }")}},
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

// route.exe's exit code says nothing and its text is in the system's language: a change is judged
// by the table afterwards, whatever the tool printed. The table is a captured German one.
TEST(NetCommands, RouteChangesAreJudgedByTheTable) {
    const std::string table = testdata("route-print-tunnel-de.txt");
    const struct {
        const char* what;
        int code;
        const char* output;
        std::function<Status(proc::CommandRunner&)> change;
        std::string result;
    } cases[] = {
        {"a host route the table shows", 0, " OK!\r\n", [](auto& r) { return addHostRoute(r, "203.0.113.7", "10.20.0.1"); },
         "ok"},
        // "The object already exists." in German, with exit code 1 as some systems give it.
        {"one that was there already", 1, "Fehler beim Hinzufügen der Route: Das Objekt ist bereits vorhanden.\r\n",
         [](auto& r) { return addHostRoute(r, "203.0.113.7", "10.20.0.1"); }, "ok"},
        {"an on-link half route through the tunnel's address", 0, "",
         [](auto& r) { return addRoute(r, "128.0.0.0", "128.0.0.0", "172.19.0.1", 44); }, "ok"},
        {"a failure reported with exit code 0", 0, "Fehler beim Hinzufügen der Route: Falscher Parameter.\r\n",
         [](auto& r) { return addHostRoute(r, "203.0.113.8", "10.20.0.1"); },
         "route ADD 203.0.113.8 MASK 255.255.255.255 10.20.0.1: the route table does not show the route (Fehler beim "
         "Hinzufügen der Route: Falscher Parameter.)"},
        {"through another gateway than the one shown", 0, " OK!\r\n",
         [](auto& r) { return addHostRoute(r, "203.0.113.7", "192.168.1.1"); },
         "route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1: the route table does not show the route (OK!)"},
        {"a deletion the table still shows", 1, "Zugriff verweigert",
         [](auto& r) { return deleteRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 44); },
         "route DELETE 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF 44: exit status 1 (Zugriff verweigert)"},
        // "Element not found." in Russian: gone already, which is what a deletion wants.
        {"a deletion of a route that is gone", 0, "Ошибка удаления маршрута: Элемент не найден.\r\n",
         [](auto& r) { return deleteHostRoute(r, "203.0.113.9", "10.20.0.1"); }, "ok"},
    };
    for (const auto& c : cases) {
        RecordingRunner r;
        r.reply(c.code, c.output);
        r.reply(0, table);
        const Status st = c.change(r);
        EXPECT_EQ(st ? "ok" : st.error().message(), c.result) << c.what;
        EXPECT_EQ(r.calls.size(), 2u) << c.what;
    }
    RecordingRunner noTable;
    noTable.reply(0, " OK!\r\n");
    noTable.reply(1, "");
    EXPECT_EQ(addHostRoute(noTable, "203.0.113.7", "10.20.0.1").error().message(),
              "route ADD 203.0.113.7 MASK 255.255.255.255 10.20.0.1: route print -4: exit status 1");
}

// The table is read by its shape: headings, the on-link word and the persistent routes of any
// language are passed over.
TEST(NetCommands, RouteTableInAnyLanguage) {
    const auto rows = parseRouteTable(testdata("route-print-tunnel-de.txt"));
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].destination, "0.0.0.0");
    EXPECT_EQ(rows[0].gateway, "");
    EXPECT_EQ(rows[0].interfaceAddress, "172.19.0.1");
    EXPECT_EQ(rows[5].destination, "203.0.113.7");
    EXPECT_EQ(rows[5].gateway, "10.20.0.1");
    EXPECT_EQ(rows[5].metric, 26);
    EXPECT_EQ(parseDefaultGateway(testdata("route-print-tunnel-de.txt")), "10.20.0.1");

    const auto lines = parseInterfaceTable(testdata("netsh-interfaces-ru.txt"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3].name, "ZelkVPN");
    EXPECT_EQ(lines[3].index, 44u);
    EXPECT_EQ(lines[4].name, "ZelkVPN 1");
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
    const auto two = parseNetAdapters(R"([{"Name":"ZelkVPN","Status":"Up"},{"name":"ZelkVPN 2","status":"Disconnected",)"
                                      R"("InterfaceGuid":"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}","InterfaceIndex":44}])");
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)[1].Name, "ZelkVPN 2");
    EXPECT_EQ((*two)[1].InterfaceGuid, "{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}");
    EXPECT_EQ((*two)[1].InterfaceIndex, 44u);
    EXPECT_EQ((*two)[0].InterfaceIndex, 0u);
    EXPECT_FALSE(parseNetAdapters("{\"Name\":"));
    EXPECT_FALSE(parseNetAdapters("\"text\""));
    EXPECT_FALSE(parseNetAdapters(R"({"Name":"ZelkVPN","InterfaceIndex":-1})"));
    EXPECT_FALSE(parseNetAdapters(R"({"Name":"ZelkVPN","InterfaceGuid":7})"));

    RecordingRunner failing;
    failing.reply(1, "Get-NetAdapter : something");
    EXPECT_EQ(listNetAdapters(failing, "ZelkVPN").error().message(), "exit status 1");
    // Wildcards in the prefix match only themselves.
    RecordingRunner r;
    [[maybe_unused]] auto ignored = listNetAdapters(r, "Zelk[1]*'");
    EXPECT_EQ(r.calls[0].back(),
              "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'Zelk`[1`]`*''*'} | Select-Object "
              "Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json");
    RecordingRunner bad;
    EXPECT_FALSE(listNetAdapters(bad, "Zelk\nVPN"));
    EXPECT_TRUE(bad.calls.empty());
}

TEST(NetCommands, OnlyAWintunAdaptersWholeIdentityIsActedOn) {
    const struct {
        AdapterIdentity id;
        bool ok;
    } cases[] = {
        {kOurs, true},
        {{"{6b1e0c52-93a4-4d1f-8e27-5c0a9b3d7e41}", "swd\\wintun\\{6b1e0c52-93a4-4d1f-8e27-5c0a9b3d7e41}"}, true},
        {{"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}", "PCI\\VEN_8086&DEV_06F0\\3&11583659&0&A3"}, false},
        {{"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}", ""}, false},
        {{"", kOurs.pnpDeviceId}, false},
        {{"6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41", kOurs.pnpDeviceId}, false},
        {{"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E4G}", kOurs.pnpDeviceId}, false},
        {{"{6B1E0C52+93A4-4D1F-8E27-5C0A9B3D7E41}", kOurs.pnpDeviceId}, false},
        {{kOurs.interfaceGuid, "SWD\\Wintun\\"}, false},
        {{kOurs.interfaceGuid, "SWD\\Wintun\\{A} x"}, false},
        {{kOurs.interfaceGuid, "SWD\\Wintun\\{A}\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.interfaceGuid + " " + c.id.pnpDeviceId);
        EXPECT_EQ(isTunnelIdentity(c.id), c.ok);
        if (c.ok) continue;
        // Nothing is run for an identity that is not a Wintun adapter's.
        RecordingRunner r;
        EXPECT_FALSE(findNetAdapter(r, c.id));
        EXPECT_FALSE(removeNetAdapter(r, c.id));
        EXPECT_FALSE(removeTunAdapter(r, c.id));
        EXPECT_TRUE(r.calls.empty());
    }
}

// The adapter of the identity is looked for, removed when it is there, and looked for again: its
// name plays no part, and a listing that answers another adapter (whatever it is called) is not
// taken for it.
TEST(NetCommands, RemovalGoesByIdentity) {
    const std::string ours = R"({"Name":"ZelkVPN","Status":"Disconnected","PnPDeviceID":"SWD\\Wintun\\)" +
                             kOurs.interfaceGuid + R"(","InterfaceGuid":")" + kOurs.interfaceGuid +
                             R"(","InterfaceIndex":44})";
    const std::string other = R"({"Name":"ZelkVPN","Status":"Up","PnPDeviceID":"SWD\\Wintun\\{0F0F0F0F-0000-4000-)"
                              R"(A000-000000000001}","InterfaceGuid":"{0F0F0F0F-0000-4000-A000-000000000001}"})";
    const struct {
        const char* what;
        std::vector<std::pair<int, std::string>> replies;
        std::optional<AdapterRemoval> result;  // nothing: the look failed
        size_t calls;
    } cases[] = {
        {"gone with its bridge", {{0, ""}}, AdapterRemoval::Absent, 1},
        {"another adapter answered", {{0, other}}, AdapterRemoval::Absent, 1},
        {"there, and removed", {{0, ours}, {0, ""}, {0, "null"}}, AdapterRemoval::Removed, 3},
        {"its removal fails", {{0, ours}, {1, "Failed to remove device"}, {0, ours}}, AdapterRemoval::Left, 3},
        {"pnputil's failure does not reach the exit code", {{0, ours}, {0, ""}, {0, ours}}, AdapterRemoval::Left, 3},
        {"the first look fails", {{1, ""}}, std::nullopt, 1},
        {"the second look fails", {{0, ours}, {0, ""}, {1, ""}}, std::nullopt, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingRunner r;
        for (const auto& [code, text] : c.replies) r.reply(code, text);
        const auto removed = removeTunAdapter(r, kOurs);
        ASSERT_EQ(removed.ok(), c.result.has_value());
        if (c.result) {
            EXPECT_EQ(*removed, *c.result);
        }
        ASSERT_EQ(r.calls.size(), c.calls);
        for (const auto& call : r.calls) {
            EXPECT_NE(call.back().find("Where-Object { $_.InterfaceGuid -eq '" + kOurs.interfaceGuid +
                                       "' -and $_.PnPDeviceID -eq '" + kOurs.pnpDeviceId + "' }"),
                      std::string::npos)
                << call.back();
        }
        if (c.calls == 3) {
            EXPECT_NE(r.calls[1].back().find("pnputil /remove-device"), std::string::npos);
            EXPECT_EQ(r.calls[2], r.calls[0]);
        }
    }
}

// The bridge's adapter is the Wintun adapter of the name that the listing before its start did
// not hold; the name alone never makes an adapter the bridge's.
TEST(NetCommands, TheBridgesAdapterIsTheNewTunnelOfTheName) {
    auto adapter = [](std::string name, std::string guid, std::string device = "") {
        netAdapterInfo a;
        a.Name = std::move(name);
        a.Status = "Up";
        a.InterfaceGuid = guid;
        a.PnPDeviceID = device.empty() ? "SWD\\Wintun\\" + guid : device;
        return a;
    };
    const std::string g1 = "{11111111-0000-4000-A000-000000000001}", g2 = "{22222222-0000-4000-A000-000000000002}";
    const netAdapterInfo foreign = adapter("ZelkVPN", g1);
    const struct {
        const char* what;
        std::vector<netAdapterInfo> before, now;
        bool exact;
        std::string picked;  // the GUID; "" for none
    } cases[] = {
        {"a new adapter of the name", {}, {adapter("ZelkVPN", g2)}, true, g2},
        {"the name in another case", {}, {adapter("zelkvpn", g2)}, true, g2},
        {"one that was there before is not the bridge's", {foreign}, {foreign}, true, ""},
        {"the new one beside an old one",
         {adapter("ZelkVPN 2", g1)},
         {adapter("ZelkVPN 2", g1), adapter("ZelkVPN", g2)},
         true,
         g2},
        {"a new adapter of another kind", {}, {adapter("ZelkVPN", g2, "ROOT\\NET\\0001")}, true, ""},
        {"a new adapter without a well-formed GUID", {}, {adapter("ZelkVPN", "g2")}, true, ""},
        {"a longer name is not the name", {}, {adapter("ZelkVPN 1", g2)}, true, ""},
        {"a longer name, when looked for", {}, {adapter("ZelkVPN 1", g2)}, false, g2},
        {"a longer name goes by case", {}, {adapter("zelkvpn 1", g2)}, false, ""},
        {"a longer name that was there before", {adapter("ZelkVPN 1", g2)}, {adapter("ZelkVPN 1", g2)}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto own = newTunAdapter(c.now, c.before, "ZelkVPN", c.exact);
        EXPECT_EQ(own ? own->InterfaceGuid : "", c.picked);
    }
}

void onTheSimulatedHost(std::shared_ptr<winsim::Host> host);

// The same layer against the simulated host: what each command does to the machine, whatever
// language the host answers in.
TEST(NetCommands, OnTheSimulatedHost) {
    for (const char* language : {"en-US", "de-DE", "ru-RU"}) {
        SCOPED_TRACE(language);
        winsim::HostState initial = *winsim::sampleHost("workstation");
        initial.language = language;
        onTheSimulatedHost(winsim::Host::inMemory(initial));
    }
}

void onTheSimulatedHost(std::shared_ptr<winsim::Host> host) {
    winsim::SimulatedCommandRunner r(host);

    // The workstation's stale "ZelkVPN 2" goes only by its own identity: its GUID with another
    // device, or its device with another GUID, is nobody.
    const auto listed = listNetAdapters(r, "zelkvpn");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const netAdapterInfo stale = listed->front();
    EXPECT_EQ(stale.Name, "ZelkVPN 2");
    EXPECT_EQ(stale.Status, "Not Present");
    EXPECT_EQ(stale.InterfaceIndex, 31u);
    ASSERT_TRUE(isTunnelIdentity(stale.identity()));
    for (const AdapterIdentity& nobody : {AdapterIdentity{stale.InterfaceGuid, kOurs.pnpDeviceId},
                                          AdapterIdentity{kOurs.interfaceGuid, stale.PnPDeviceID}}) {
        EXPECT_EQ(*findNetAdapter(r, nobody), std::nullopt);
        EXPECT_EQ(*removeTunAdapter(r, nobody), AdapterRemoval::Absent);
    }
    EXPECT_NE(winsim::findAdapter(*host->snapshot(), "ZelkVPN 2"), nullptr);
    // Whatever it is called by now.
    ASSERT_TRUE(host->transact(
        [](winsim::HostState& h, winsim::SimState&) { winsim::findAdapter(h, "ZelkVPN 2")->name = "Renamed"; }));
    EXPECT_EQ(findNetAdapter(r, stale.identity())->value().Name, "Renamed");
    EXPECT_EQ(*removeTunAdapter(r, stale.identity()), AdapterRemoval::Removed);
    EXPECT_EQ(winsim::findAdapter(*host->snapshot(), "Renamed"), nullptr);
    EXPECT_EQ(*removeTunAdapter(r, stale.identity()), AdapterRemoval::Absent);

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
    ASSERT_TRUE(deleteHostRoute(r, "203.0.113.7", "192.168.178.1"));
    EXPECT_TRUE(host->snapshot()->routes.empty());
    // The half routes through a tunnel, on-link at its own address.
    ASSERT_TRUE(setInterfaceAddress(r, "Zelk Test", "172.19.0.1", "255.255.255.0"));
    ASSERT_TRUE(addRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 4));
    ASSERT_TRUE(addRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 4));
    EXPECT_FALSE(addRoute(r, "128.0.0.0", "128.0.0.0", "172.19.0.1", 17));
    ASSERT_TRUE(deleteRoute(r, "0.0.0.0", "128.0.0.0", "172.19.0.1", 4));
    EXPECT_TRUE(host->snapshot()->routes.empty());
}

}  // namespace
}  // namespace zelk::platform
