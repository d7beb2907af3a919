// The kill switch's block on the simulated host, packet by packet: while connected and while held
// it lets out only the tunnel, the server and DHCP as DHCP, by any protocol, IPv4 and IPv6,
// whatever allow rules were there before and whatever the IPv6 step did; the firewall profiles it
// changes come back exactly; and the host may answer in any language.

#include <future>

#include "core/platform/windows/kill_switch_block.h"
#include "core/tests/protection/protected_host.h"
#include "winsim/packet_path.h"

namespace zelk::platform::testing {
namespace {

using orchestrator::DisconnectReason;
using winsim::Packet;

std::string where(const winsim::HostState& h, const Packet& p) { return winsim::describePath(winsim::packetPath(h, p)); }

// The host as it is compared: adapters named like the TUN adapter that are not up are leftovers of
// an earlier bridge, removed at connect (the workstation's "ZelkVPN 2").
std::string comparableHost(winsim::HostState s) {
    std::erase_if(s.adapters,
                  [](const winsim::Adapter& a) { return startsWith(toLowerAscii(a.name), "zelkvpn") && a.status != "Up"; });
    return winsim::dumpHostState(s);
}

// A ProtectedHost on a host of the caller's making.
std::unique_ptr<ProtectedHost> onHost(const winsim::HostState& initial, const Settings& s) {
    return std::make_unique<ProtectedHost>(winsim::Host::inMemory(initial), std::make_shared<JournalDisk>(), s);
}

TEST(KillSwitchBlock, RangesAndProfileListings) {
    EXPECT_EQ(rangesWithout({}, false), std::vector<std::string>{"0.0.0.0-255.255.255.255"});
    EXPECT_EQ(rangesWithout({"172.19.0.1"}, false),
              (std::vector<std::string>{"0.0.0.0-172.19.0.0", "172.19.0.2-255.255.255.255"}));
    EXPECT_EQ(rangesWithout({"0.0.0.0", "255.255.255.255", "not an address", " 10.0.0.1 "}, true),
              (std::vector<std::string>{"0.0.0.1-10.0.0.0", "10.0.0.2-126.255.255.255", "128.0.0.0-255.255.255.254"}));

    auto host = winsim::Host::inMemory(*winsim::sampleHost("wired"));
    winsim::SimulatedCommandRunner r(host);
    ASSERT_TRUE(host->transact([](winsim::HostState& h, winsim::SimState&) {
        h.firewallProfiles[1].enabled = "False";
        h.firewallProfiles[2].defaultOutboundAction = "Allow";
    }));
    const auto read = firewallProfiles(r);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read,
              (std::vector<ProfileState>{
                  {"Domain", "True", "NotConfigured"}, {"Private", "False", "NotConfigured"}, {"Public", "True", "Allow"}}));
    // Anything but the three profiles by their enum names is no listing.
    for (const char* odd : {"\r\nDomain  True    NotConfigured\r\nPrivate True    NotConfigured\r\n",
                            "Domain Wahr NotConfigured\r\nPrivate True NotConfigured\r\nPublic True NotConfigured\r\n"}) {
        winsim::Fault f;
        f.shape = "powershell Get-NetFirewallProfile";
        f.exitCode = 0;
        f.output = odd;
        ASSERT_TRUE(host->setFaults({f}));
        EXPECT_FALSE(firewallProfiles(r)) << odd;
    }
    EXPECT_FALSE(setFirewallProfiles(r, {"Domain; Remove-Item"}, "True", "Block"));
    EXPECT_FALSE(setFirewallProfiles(r, {"Domain"}, "$true", "Block"));
}

struct Expect {
    Packet packet;
    std::string path;
};

void expectPaths(const winsim::HostState& h, const std::vector<Expect>& rows) {
    for (const auto& row : rows) EXPECT_EQ(where(h, row.packet), row.path) << winsim::describePacket(row.packet);
}

// Connected and held, on every sample host and in every language: what leaves and what does not.
// The server is 198.51.100.7; the workstation allows UDP 500 and 4500 out to anywhere (a VPN
// client's rule), which the block overrides.
TEST(KillSwitchBlock, LetsOutOnlyTheTunnelTheServerAndDhcp) {
    struct Host {
        const char* sample;
        std::string adapter, gateway, lan;
        bool lease;
        std::string broadcast;  // the adapter the broadcast address is sent out of
    };
    const Host hosts[] = {
        {"laptop", "Ethernet", "10.20.0.1", "10.20.0.9", true, "Ethernet"},
        {"workstation", "Kat’s Wi-Fi", "192.168.178.1", "192.168.178.9", true, "Ethernet 2"},
        {"wired", "Ethernet", "192.168.10.1", "192.168.10.9", false, "Ethernet"},
    };
    for (const char* language : {"en-US", "de-DE", "ru-RU"}) {
        for (const auto& host : hosts) {
            SCOPED_TRACE(std::string(host.sample) + " / " + language);
            winsim::HostState initial = *winsim::sampleHost(host.sample);
            initial.language = language;
            auto h = onHost(initial, settingsProfiles()[0]);
            const std::string before = comparableHost(h->state());
            ASSERT_TRUE(h->connect());
            const std::string via = host.adapter + " via " + host.gateway;
            const std::string lanPath = host.adapter + " on-link";
            const winsim::HostState connected = h->state();
            expectPaths(connected, {
                                       {{"203.0.113.9", winsim::kProtoGRE}, "ZelkVPN on-link"},
                                       {{"203.0.113.9", winsim::kProtoUDP, 67, 68}, "ZelkVPN on-link"},
                                       {{"198.51.100.7", winsim::kProtoTCP, 443}, via},
                                       {{"198.51.100.7", winsim::kProtoESP}, via},
                                       {{host.lan, winsim::kProtoTCP, 445},
                                        "blocked by \"ZelkVPN Kill Switch Block IPv4\" (" + lanPath + ")"},
                                   });
            EXPECT_TRUE(winsim::leaksOutside(connected, "ZelkVPN", {"198.51.100.7"}, 300, 1).empty());

            h->cleanup();  // not the user's word: held
            ASSERT_TRUE(h->plat->killSwitchActive());
            const winsim::HostState held = h->state();
            const std::string block = "blocked by \"ZelkVPN Kill Switch Block IPv4\" (" + via + ")";
            expectPaths(held,
                        {
                            {{"203.0.113.9", winsim::kProtoGRE}, block},
                            {{"203.0.113.9", winsim::kProtoUDP, 67, 68}, block},
                            {{"203.0.113.9", winsim::kProtoUDP, 500}, block},
                            {{"203.0.113.9", winsim::kProtoIPv6}, block},
                            {{"198.51.100.7", winsim::kProtoTCP, 443}, via},
                            {{"198.51.100.7", winsim::kProtoICMP}, via},
                            {{"255.255.255.255", winsim::kProtoUDP, 67, 68}, host.broadcast + " on-link"},
                            {{"255.255.255.255", winsim::kProtoUDP, 137, 137},
                             "blocked by \"ZelkVPN Kill Switch Block DHCP Hosts UDP\" (" + host.broadcast + " on-link)"},
                        });
            // The lease server gets DHCP and nothing else, whatever allow rules the host has.
            if (host.lease) {
                const std::string dhcpHosts = "blocked by \"ZelkVPN Kill Switch Block DHCP Hosts ";
                expectPaths(held,
                            {
                                {{host.gateway, winsim::kProtoUDP, 67, 68}, lanPath},
                                {{host.gateway, winsim::kProtoTCP, 80}, dhcpHosts + "TCP\" (" + lanPath + ")"},
                                {{host.gateway, winsim::kProtoTCP, 443}, dhcpHosts + "TCP\" (" + lanPath + ")"},
                                {{host.gateway, winsim::kProtoUDP, 53}, dhcpHosts + "UDP\" (" + lanPath + ")"},
                                {{host.gateway, winsim::kProtoUDP, 67, 5353}, dhcpHosts + "UDP Port 67\" (" + lanPath + ")"},
                                {{host.gateway, winsim::kProtoICMP}, dhcpHosts + "ICMP\" (" + lanPath + ")"},
                            });
            }
            const auto leaks = winsim::leaksOutside(held, "ZelkVPN", {"198.51.100.7"}, 300, 2);
            EXPECT_TRUE(leaks.empty()) << leaks.size() << " leave, the first " << leaks.front();

            EXPECT_TRUE(h->plat->SetKillSwitchEnabled(false));
            EXPECT_EQ(comparableHost(h->state()), before);
            ASSERT_TRUE(h->connect());
            h->disconnect();
            EXPECT_EQ(comparableHost(h->state()), before);
        }
    }
}

// The protection stopped before its IPv6 step (a DNS step failed): IPv6 is on and has no rule of
// the protection, yet the hold blocks it in the same step as IPv4, from the connect on, after the
// tunnel's death and after a crash and the next start.
TEST(KillSwitchBlock, HoldsIPv6WhateverTheIPv6StepDid) {
    ProtectedHost h("laptop", settingsProfiles()[0]);
    winsim::Fault f;
    f.shape = "powershell Get-DnsClientServerAddress";
    f.exitCode = 1;
    ASSERT_TRUE(h.host->setFaults({f}));
    auto lost = std::make_shared<std::promise<void>>();
    h.plat->SetConnectionLostHandler([lost](const Error&) { lost->set_value(); });
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(winsim::findAdapter(h.state(), "Ethernet")->ipv6);
    const std::string blocked = "blocked by \"ZelkVPN Kill Switch Block IPv6\" (Ethernet (IPv6))";
    EXPECT_EQ(where(h.state(), {"2001:db8::7", winsim::kProtoTCP, 443}), blocked);

    h.launcher.last()->kill();
    ASSERT_EQ(lost->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(where(h.state(), {"2001:db8::7", winsim::kProtoUDP, 53}), blocked);
    h.plat->SetConnectionLostHandler(nullptr);
    h.crash();

    ASSERT_TRUE(h.host->setFaults({}));
    ProtectedHost next(h.host, h.disk, settingsProfiles()[0]);
    EXPECT_TRUE(next.plat->killSwitchActive());
    EXPECT_EQ(where(next.state(), {"2001:db8::7", winsim::kProtoICMPv6}), blocked);
    EXPECT_TRUE(next.plat->SetKillSwitchEnabled(false));
    EXPECT_EQ(comparableHost(next.state()), comparableHost(*winsim::sampleHost("laptop")));
}

// A start that holds keeps a block that stands whole (it runs nothing that changes the host), and
// makes it anew when something changed it while no core ran: a clean-up that removed the
// product's rules by name, a block rule disabled, a block rule that lets more through, an allow
// rule that lets more through. The new block stands before the old rules go, so in no state the
// host passes through does anything leave but to the server; afterwards only the new rules are
// left.
TEST(KillSwitchBlock, AStartThatHoldsReadsTheBlockBack) {
    using Change = std::function<void(winsim::HostState&)>;
    auto rule = [](winsim::HostState& h, const std::string& display) -> winsim::FirewallRule& {
        const auto it = std::find_if(h.firewallRules.begin(), h.firewallRules.end(),
                                     [&](const winsim::FirewallRule& r) { return r.displayName == display; });
        EXPECT_NE(it, h.firewallRules.end()) << display;
        return *it;
    };
    const std::vector<std::pair<const char*, Change>> changes = {
        {"whole", nullptr},
        {"its rules removed by a clean-up",
         [](winsim::HostState& h) {
             std::erase_if(h.firewallRules,
                           [](const winsim::FirewallRule& r) { return startsWith(r.displayName, "ZelkVPN Kill Switch"); });
         }},
        {"the IPv4 block disabled",
         [&](winsim::HostState& h) { rule(h, "ZelkVPN Kill Switch Block IPv4").enabled = false; }},
        {"the IPv4 block narrowed",
         [&](winsim::HostState& h) { rule(h, "ZelkVPN Kill Switch Block IPv4").remoteAddress = {"10.0.0.0/8"}; }},
        {"the lease servers' TCP block made an allow rule",
         [&](winsim::HostState& h) { rule(h, "ZelkVPN Kill Switch Block DHCP Hosts TCP").action = "Allow"; }},
        {"the server's allow rule widened",
         [&](winsim::HostState& h) { rule(h, "ZelkVPN Kill Switch Allow Server").remoteAddress = {"Any"}; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        ProtectedHost h("laptop", settingsProfiles()[0]);
        const std::string before = comparableHost(h.state());
        ASSERT_TRUE(h.connect());
        h.crash();
        if (change) {
            ASSERT_TRUE(h.host->transact([&](winsim::HostState& s, winsim::SimState&) { change(s); }));
        }
        const size_t ran = h.log().size();
        ASSERT_TRUE(h.host->setTracing(true));
        ProtectedHost next(h.host, h.disk, settingsProfiles()[0]);
        ASSERT_TRUE(next.plat->killSwitchActive());
        size_t made = 0;
        const auto lines = next.log();
        for (size_t k = ran; k < lines.size(); ++k) made += lines[k].find("New-NetFirewallRule") != std::string::npos;
        EXPECT_EQ(made, change ? 9u : 0u);
        const auto states = h.host->tracedStates();
        ASSERT_TRUE(states) << states.error().message();
        // The state the crash left may hold the change; each one after it holds the block.
        std::vector<winsim::HostState> after = *states;
        if (change && !after.empty()) after.erase(after.begin());
        EXPECT_EQ(winsim::firstLeakingState(after, "ZelkVPN", {"198.51.100.7"}, 100), "");
        const winsim::HostState held = next.state();
        EXPECT_TRUE(winsim::packetPath(held, {"198.51.100.7", winsim::kProtoTCP, 443}).leaves());
        const size_t rules = std::count_if(held.firewallRules.begin(), held.firewallRules.end(),
                                           [](const auto& r) { return startsWith(r.displayName, "ZelkVPN Kill Switch"); });
        EXPECT_EQ(rules, 9u);
        EXPECT_TRUE(next.plat->SetKillSwitchEnabled(false));
        EXPECT_EQ(comparableHost(next.state()), before);
    }
}

// Only the block's own rules are ever removed, by the names it made them under: a user's rule
// whose display name looks like one of the block's, or like the DNS rules', stays through a
// connect, a disconnect, a hold and the switch turned off.
TEST(KillSwitchBlock, AUsersRulesOfLikeNamesAreNeverTouched) {
    winsim::HostState initial = *winsim::sampleHost("laptop");
    for (const char* name : {"ZelkVPN Kill Switch Mine", "ZelkVPN DNS Mine", "ZelkVPN Kill Switch Block IPv4 (mine)"}) {
        winsim::FirewallRule r;
        r.name = std::string("{mine-") + name + "}";
        r.displayName = name;
        r.direction = "Outbound";
        r.action = "Allow";
        r.remoteAddress = {"192.0.2.1"};
        initial.firewallRules.push_back(r);
    }
    auto h = onHost(initial, settingsProfiles()[0]);
    const std::string before = comparableHost(h->state());
    ASSERT_TRUE(h->connect());
    h->disconnect();
    EXPECT_EQ(comparableHost(h->state()), before);
    ASSERT_TRUE(h->connect());
    h->cleanup();
    ASSERT_TRUE(h->plat->killSwitchActive());
    EXPECT_TRUE(h->plat->SetKillSwitchEnabled(false));
    EXPECT_EQ(comparableHost(h->state()), before);
}

// The profiles come back exactly as they were, however they were set (a profile that was off
// included), by each road that lets the block go; a restore that fails stays recorded and is
// finished by the next one.
TEST(KillSwitchBlock, ProfilesComeBackExactly) {
    const std::vector<std::vector<winsim::FirewallProfile>> starts = {
        winsim::defaultFirewallProfiles(),
        {{"Domain", "NotConfigured", "Block", "NotConfigured"},
         {"Private", "False", "NotConfigured", "Allow"},
         {"Public", "False", "Allow", "Block"}},
    };
    using Road = std::pair<const char*, std::function<void(std::unique_ptr<ProtectedHost>&)>>;
    const std::vector<Road> roads = {
        {"disconnect", [](auto& h) { h->disconnect(); }},
        {"switched off while connected",
         [](auto& h) {
             EXPECT_TRUE(h->plat->SetKillSwitchEnabled(false));
             h->disconnect();
         }},
        {"held, then switched off",
         [](auto& h) {
             h->cleanup();
             EXPECT_TRUE(h->plat->SetKillSwitchEnabled(false));
         }},
        {"crashed, started again, then switched off",
         [](auto& h) {
             h->crash();
             h = std::make_unique<ProtectedHost>(h->host, h->disk, settingsProfiles()[0]);
             EXPECT_TRUE(h->plat->killSwitchActive());
             EXPECT_TRUE(h->plat->SetKillSwitchEnabled(false));
         }},
        {"a restore that fails once",
         [](auto& h) {
             winsim::Fault f;
             f.shape = "powershell Set-NetFirewallProfile";
             f.nth = 1;
             f.exitCode = 1;
             ASSERT_TRUE(h->host->setFaults({f}));
             h->disconnect();
             const auto left = decodeJournal(h->disk->read().value_or(""));
             ASSERT_TRUE(left);
             EXPECT_FALSE(left->killSwitch.profiles.empty());
             EXPECT_FALSE(left->killSwitch.rules);
             // The next connect keeps the recorded settings as the user's, its disconnect puts
             // them back.
             EXPECT_TRUE(h->connect());
             h->disconnect();
         }},
    };
    for (size_t k = 0; k < starts.size(); ++k) {
        for (const auto& [name, road] : roads) {
            SCOPED_TRACE("profiles " + std::to_string(k) + " / " + name);
            winsim::HostState initial = *winsim::sampleHost("laptop");
            initial.firewallProfiles = starts[k];
            auto h = onHost(initial, settingsProfiles()[0]);
            const std::string before = winsim::dumpHostState(h->state());
            ASSERT_TRUE(h->connect());
            const winsim::HostState connected = h->state();
            for (const auto& p : connected.firewallProfiles) {
                EXPECT_EQ(p.enabled, "True");
                EXPECT_EQ(p.defaultOutboundAction, "Block");
            }
            road(h);
            EXPECT_EQ(winsim::dumpHostState(h->state()), before);
            EXPECT_FALSE(h->disk->read());
        }
    }
}

}  // namespace
}  // namespace zelk::platform::testing
