// The kill switch of the built core on the simulated Windows host, from the outside: its block
// stands for the whole connection, so nothing leaves outside the tunnel by any protocol, IPv4 or
// IPv6, while connected, after a crash (before and after the next start) or while held; the
// switch turned off and the user's disconnect give the host back exactly, firewall profiles
// included; and none of it depends on the language the host's tools answer in.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "core/tests/connect/core_on_host.h"
#include "winsim/samples.h"

namespace zelk::testing {
namespace {

using test::eventually;

bool adapterGone(winsim::Host& host) { return winsim::findAdapter(*host.snapshot(), "ZelkVPN") == nullptr; }

std::string importLink(CoreOnHost& c, const char* link) {
    const HttpReply imported = httpPost(c.port, "/api/import", json::dumpCompact(json::Json{{"url", link}}));
    EXPECT_EQ(imported.status, 200u) << imported.body;
    auto j = json::parse(imported.body);
    return j && j->contains("id") ? (*j)["id"].get<std::string>() : "";
}

size_t rulesNamed(const winsim::HostState& h, const std::string& prefix) {
    return std::count_if(h.firewallRules.begin(), h.firewallRules.end(),
                         [&](const winsim::FirewallRule& r) { return startsWith(r.displayName, prefix); });
}

// Right after "connected" the connection's leak protection is in place, and every probe of every
// protocol goes into the tunnel: none leaves outside it, IPv6 none at all. With the kill switch on
// the block stands too, so even the LAN is out of reach outside the tunnel.
TEST(KillSwitch, WhileConnectedEverythingGoesThroughTheTunnel) {
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(killSwitch));
        const std::string before = c.hostNow();
        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        const winsim::HostState h = *c.host->snapshot();
        // Answered once the protection is in place, not while it is applied.
        EXPECT_FALSE(winsim::findAdapter(h, "Wi-Fi")->ipv6);
        EXPECT_EQ(rulesNamed(h, "ZelkVPN DNS "), 4u);
        EXPECT_EQ(rulesNamed(h, "ZelkVPN IPv6 Block"), 1u);
        EXPECT_EQ(rulesNamed(h, "ZelkVPN Kill Switch "), killSwitch ? 9u : 0u);
        const auto leaked = leaks(h, 11);
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " leave, the first " << leaked.front();
        for (const char* probe : {"203.0.113.9", "198.51.100.20"}) {
            for (const uint8_t proto : {winsim::kProtoGRE, winsim::kProtoESP, winsim::kProtoIPv6}) {
                EXPECT_EQ(winsim::describePath(winsim::packetPath(h, {probe, proto})), "ZelkVPN on-link");
            }
        }
        const auto lan = winsim::packetPath(h, {"192.168.1.7", winsim::kProtoTCP, 445});
        EXPECT_EQ(lan.leaves(), !killSwitch) << winsim::describePath(lan);
        ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
    }
}

// A core killed while connected with the kill switch on (SIGKILL: nothing of it runs any more) is
// the unexpected end the switch is for: its block stood from the connect on, so from the kill until
// the next start nothing leaves by any protocol but to the server; the start finds the block in
// place and changes nothing of the host; the switch turned off gives it back exactly. A firewall
// profile that was off is turned on for the block and off again after it.
TEST(KillSwitch, ACrashLeaksNothingBeforeTheNextStartOrAfterIt) {
    winsim::HostState initial = *winsim::sampleHost("laptop");
    initial.firewallProfiles[0].enabled = "NotConfigured";
    initial.firewallProfiles[1].defaultOutboundAction = "Allow";
    initial.firewallProfiles[2].enabled = "False";
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(true, initial));
    const std::string before = c.hostNow();
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    const winsim::HostState connected = *c.host->snapshot();
    for (const auto& p : connected.firewallProfiles) {
        EXPECT_EQ(p.enabled, "True") << p.name;
        EXPECT_EQ(p.defaultOutboundAction, "Block") << p.name;
    }

    c.core->kill();
    ASSERT_TRUE(eventually([&] { return adapterGone(*c.host); }));
    const winsim::HostState crashed = *c.host->snapshot();
    auto leaked = leaks(crashed, 2);
    EXPECT_TRUE(leaked.empty()) << "before the next start " << leaked.size() << " leave, the first " << leaked.front();
    // DHCP as DHCP only: from the client's port to the lease's server and the broadcast address.
    const auto dhcp = winsim::packetPath(crashed, {"10.20.0.1", winsim::kProtoUDP, 67, 68});
    EXPECT_TRUE(dhcp.leaves()) << winsim::describePath(dhcp);
    EXPECT_TRUE(winsim::packetPath(crashed, {"255.255.255.255", winsim::kProtoUDP, 67, 68}).leaves());
    for (const winsim::Packet& p : std::vector<winsim::Packet>{{"10.20.0.1", winsim::kProtoUDP, 67, 5353},
                                                               {"10.20.0.1", winsim::kProtoTCP, 80},
                                                               {"203.0.113.9", winsim::kProtoUDP, 67, 68}}) {
        EXPECT_FALSE(winsim::packetPath(crashed, p).leaves()) << winsim::describePacket(p);
    }

    ASSERT_TRUE(c.start()) << c.core->stderrText();
    EXPECT_NE(c.core->stderrText().find("tun: the core ended while connected with the kill switch on; it holds the network"),
              std::string::npos)
        << c.core->stderrText();
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    EXPECT_EQ(winsim::dumpHostState(*c.host->snapshot()), winsim::dumpHostState(crashed));
    leaked = leaks(*c.host->snapshot(), 3);
    EXPECT_TRUE(leaked.empty()) << "after it " << leaked.size() << " leave, the first " << leaked.front();

    ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    EXPECT_EQ(c.hostNow(), before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
}

// Turned on while connected the block goes up at once, turned off it goes, the connection running
// on; the user's disconnect gives the host back exactly.
TEST(KillSwitch, TurnedOnAndOffWhileConnected) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(false));
    const std::string before = c.hostNow();
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    const std::string connected = winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot());
    ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":true})").status, 200u);
    EXPECT_EQ(rulesNamed(*c.host->snapshot(), "ZelkVPN Kill Switch "), 9u);
    EXPECT_FALSE(winsim::packetPath(*c.host->snapshot(), {"192.168.1.7", winsim::kProtoTCP, 445}).leaves());
    ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), connected);
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"connected\",\"profileId\":\"" + c.id + "\"}\n");
    ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
    EXPECT_EQ(c.hostNow(), before);
}

// route.exe and netsh answer in German or Russian: the connect, the hold and the disconnect work
// all the same, and a route addition that fails (exit code 0, a message in the host's language) is
// seen as failed, from the route table: the connect fails and leaves the host as it was.
TEST(KillSwitch, ConnectHoldAndDisconnectInAnotherLanguage) {
    const std::pair<const char*, const char*> languages[] = {
        {"de-DE", "Fehler beim Hinzufügen der Route: Das Objekt ist bereits vorhanden.\r\n\r\n"},
        {"ru-RU", "Ошибка добавления маршрута: Объект уже существует.\r\n\r\n"},
    };
    for (const auto& [language, addFailed] : languages) {
        SCOPED_TRACE(language);
        winsim::HostState initial = *winsim::sampleHost("laptop");
        initial.language = language;
        CoreOnHost c;
        ASSERT_NO_FATAL_FAILURE(c.setUp(true, initial));
        const std::string before = c.hostNow();

        winsim::Fault f;
        f.shape = "route add";
        f.match = "0.0.0.0 MASK 128.0.0.0";
        f.nth = 1;
        f.exitCode = 0;
        f.output = addFailed;
        ASSERT_TRUE(c.host->setFaults({f}));
        const HttpReply refused = c.connect();
        EXPECT_EQ(refused.status, 400u);
        EXPECT_NE(refused.body.find("route ADD 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF "), std::string::npos) << refused.body;
        EXPECT_EQ(c.hostNow(), before);
        ASSERT_TRUE(c.host->setFaults({}));

        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        EXPECT_TRUE(leaks(*c.host->snapshot(), 5).empty());
        ::kill(c.core->pid(), SIGTERM);
        EXPECT_EQ(c.core->waitExit(std::chrono::seconds(60)), 0) << c.core->stderrText();
        ASSERT_TRUE(eventually([&] { return adapterGone(*c.host); }));
        EXPECT_TRUE(c.held());
        const auto leaked = leaks(*c.host->snapshot(), 6);
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " leave, the first " << leaked.front();
        ASSERT_TRUE(c.start()) << c.core->stderrText();
        ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
        EXPECT_EQ(c.hostNow(), before);

        ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
        ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
        EXPECT_EQ(c.hostNow(), before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
    }
}

// Only the user's word lifts the block. A client's reconnect (the disconnect route with the reason
// "reconnect") takes the connection down and holds the network; a lost connection holds it too; and
// the connect that follows, to another server, makes its block before the old one goes: in no
// state the host passes through, from the first connect to the last, does anything leave outside
// the tunnel but to the two servers. The user's disconnect then gives the host back exactly.
TEST(KillSwitch, OnlyTheUsersWordLiftsTheBlock) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(true));
    const std::string other = importLink(c, kOtherServerLink);
    const std::string before = c.hostNow();
    const std::vector<std::string> servers{"127.0.0.1", "198.51.100.7"};
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    ASSERT_TRUE(c.host->setTracing(true));

    // The app's recovery: a reconnect's disconnect holds, and the connect takes the hold over.
    const HttpReply down = httpPost(c.port, "/api/disconnect", R"({"reason":"reconnect"})");
    EXPECT_EQ(down.status, 200u) << down.body;
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    EXPECT_TRUE(c.held());
    // With nothing up a reconnect's disconnect lets no hold go; the user's would.
    EXPECT_EQ(httpPost(c.port, "/api/disconnect", R"({"reason":"reconnect"})").status, 400u);
    EXPECT_EQ(httpPost(c.port, "/api/disconnect", R"({"reason":"later"})").status, 400u);
    EXPECT_TRUE(c.held());
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    EXPECT_EQ(firstLeakingState(*c.host, servers), "");

    // The tunnel dies, and the next connect goes to another server.
    ASSERT_TRUE(waitLogged(*c.core, "tun: protection done", 2)) << c.core->stderrText();
    ASSERT_TRUE(killBridge(*c.host));
    ASSERT_TRUE(waitLogged(*c.core, "tun: the kill switch holds the network")) << c.core->stderrText();
    const HttpReply switched = httpPost(c.port, "/api/connect", json::dumpCompact(json::Json{{"id", other}}));
    ASSERT_EQ(switched.status, 200u) << switched.body << c.core->stderrText();
    EXPECT_EQ(firstLeakingState(*c.host, servers), "");
    const winsim::HostState now = *c.host->snapshot();
    EXPECT_EQ(rulesNamed(now, "ZelkVPN Kill Switch "), 9u);
    EXPECT_TRUE(winsim::packetPath(now, {"198.51.100.7", winsim::kProtoTCP, 443}).leaves());

    ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
    EXPECT_EQ(c.hostNow(), before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
}

// A core killed in the middle of a connect, once the kill switch's block stands and before the
// connection is up, is held at the next start as a crash while connected is: nothing leaves, the
// start changes nothing, and the switch turned off gives the host back.
TEST(KillSwitch, ACrashInTheMiddleOfAConnectIsHeld) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(true));
    const std::string before = c.hostNow();
    // The step after the block waits long enough for the kill to come first.
    winsim::Fault f;
    f.shape = "netsh interface ipv4 set address";
    f.delayMs = 600'000;
    ASSERT_TRUE(c.host->setFaults({f}));
    // Its answer never comes: the core is killed first.
    std::thread connecting([&] {
        try {
            (void)c.connect();
        } catch (const std::exception&) {
        }
    });
    const bool blocked = eventually([&] {
        const winsim::HostState h = *c.host->snapshot();
        return std::all_of(h.firewallProfiles.begin(), h.firewallProfiles.end(),
                           [](const winsim::FirewallProfile& p) { return p.defaultOutboundAction == "Block"; });
    });
    c.core->kill();
    connecting.join();
    ASSERT_TRUE(blocked) << c.core->stderrText();
    // It never came to the routes into the tunnel.
    EXPECT_EQ(c.core->stderrText().find("tun: routes"), std::string::npos) << c.core->stderrText();
    ASSERT_TRUE(eventually([&] { return adapterGone(*c.host); }));
    ASSERT_TRUE(c.host->setFaults({}));
    const std::string crashed = winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot());
    auto leaked = leaks(*c.host->snapshot(), 7);
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " leave, the first " << leaked.front();

    ASSERT_TRUE(c.start()) << c.core->stderrText();
    EXPECT_NE(c.core->stderrText().find("tun: the core ended while connected with the kill switch on; it holds the network"),
              std::string::npos)
        << c.core->stderrText();
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), crashed);
    leaked = leaks(*c.host->snapshot(), 8);
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " leave, the first " << leaked.front();
    ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    EXPECT_EQ(c.hostNow(), before);
}

// Held, the lease server gets DHCP (UDP from 68 to 67) and nothing else, whatever the host's own
// allow rules let out; a user's rule named like the block's outlives connect, disconnect, hold and
// switch-off; a block rule disabled while no core ran is made again at the next start.
TEST(KillSwitch, HeldTheLeaseServerGetsOnlyDhcpAndAUsersRulesStay) {
    winsim::HostState initial = *winsim::sampleHost("laptop");
    winsim::FirewallRule mine;
    mine.name = "{5E1F0A3B-7C2D-4E8F-9A1B-2C3D4E5F6A7B}";
    mine.displayName = "ZelkVPN Kill Switch Mine";
    mine.direction = "Outbound";
    mine.action = "Block";
    mine.remoteAddress = {"192.0.2.66"};
    initial.firewallRules.push_back(mine);
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(true, initial));
    const std::string before = c.hostNow();
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    ASSERT_EQ(httpPost(c.port, "/api/disconnect", "").status, 200u);
    EXPECT_EQ(c.hostNow(), before);

    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    c.core->kill();
    ASSERT_TRUE(eventually([&] { return adapterGone(*c.host); }));
    // The lease server of the laptop's Ethernet, 10.20.0.1.
    const winsim::HostState held = *c.host->snapshot();
    EXPECT_TRUE(winsim::packetPath(held, {"10.20.0.1", winsim::kProtoUDP, 67, 68}).leaves());
    for (const winsim::Packet& p : std::vector<winsim::Packet>{{"10.20.0.1", winsim::kProtoTCP, 443},
                                                               {"10.20.0.1", winsim::kProtoUDP, 53},
                                                               {"10.20.0.1", winsim::kProtoUDP, 67, 5353},
                                                               {"10.20.0.1", winsim::kProtoICMP}}) {
        EXPECT_FALSE(winsim::packetPath(held, p).leaves()) << winsim::describePath(winsim::packetPath(held, p));
    }

    ASSERT_TRUE(c.host->transact([](winsim::HostState& h, winsim::SimState&) {
        for (auto& r : h.firewallRules) {
            if (r.displayName == "ZelkVPN Kill Switch Block IPv4") r.enabled = false;
        }
    }));
    ASSERT_TRUE(c.host->setTracing(true));
    ASSERT_TRUE(c.start()) << c.core->stderrText();
    EXPECT_NE(c.core->stderrText().find("the block is made anew"), std::string::npos) << c.core->stderrText();
    auto states = c.host->tracedStates();
    ASSERT_TRUE(states);
    ASSERT_FALSE(states->empty());
    // From the first state the start made on: the disabled rule's twin stands before it goes.
    states->erase(states->begin());
    EXPECT_EQ(winsim::firstLeakingState(*states, "ZelkVPN", {}, 200), "");
    const winsim::HostState remade = *c.host->snapshot();
    EXPECT_EQ(rulesNamed(remade, "ZelkVPN Kill Switch "), 10u);  // the block's nine and the user's
    ASSERT_EQ(httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    EXPECT_EQ(c.hostNow(), before);
}

}  // namespace
}  // namespace zelk::testing
