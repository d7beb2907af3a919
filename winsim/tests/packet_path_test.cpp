// Where a packet of the simulated host goes: the route table's choice and what Windows Firewall
// makes of it, as the kill-switch tests ask it.

#include <gtest/gtest.h>

#include "winsim/ipv4.h"
#include "winsim/packet_path.h"
#include "winsim/samples.h"
#include "winsim/tests/support.h"

namespace zelk::winsim {
namespace {

FirewallRule rule(const std::string& name, const std::string& action, const std::string& protocol,
                  std::vector<std::string> remote, std::vector<std::string> ports = {"Any"}) {
    FirewallRule r;
    r.name = name;
    r.displayName = name;
    r.direction = "Outbound";
    r.action = action;
    r.protocol = protocol;
    r.remoteAddress = std::move(remote);
    r.remotePort = std::move(ports);
    return r;
}

FirewallRule blockRule(const std::string& name, const std::string& protocol, std::vector<std::string> remote,
                       std::vector<std::string> ports = {"Any"}) {
    return rule(name, "Block", protocol, std::move(remote), std::move(ports));
}

struct Case {
    Packet packet;
    std::string path;
};

void expectPaths(const HostState& h, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(describePacket(c.packet));
        EXPECT_EQ(describePath(packetPath(h, c.packet)), c.path);
    }
}

TEST(PacketPath, RoutesAndBlockRules) {
    HostState h = *sampleHost("laptop");
    h.firewallRules.push_back(blockRule("ranges", "TCP", {"0.0.0.0-8.8.8.7", "8.8.8.9-126.255.255.255"}));
    h.firewallRules.push_back(blockRule("udp ports", "UDP", {"198.51.100.0/24"}, {"1-66", "68-65535"}));
    h.firewallRules.push_back(blockRule("subnet keyword", "ICMPv4", {"LocalSubnet"}));
    h.firewallRules.push_back(blockRule("gre by number", "47", {"203.0.113.0/24"}));
    FirewallRule program = blockRule("one program only", "Any", {"Any"});
    program.program = "C:\\Tools\\app.exe";
    h.firewallRules.push_back(program);
    FirewallRule off = blockRule("disabled", "Any", {"Any"});
    off.enabled = false;
    h.firewallRules.push_back(off);
    FirewallRule domainOnly = blockRule("domain profile only", "Any", {"Any"});
    domainOnly.profile = "Domain";
    h.firewallRules.push_back(domainOnly);

    expectPaths(h, {
                       // Ethernet's default route has the lower metric (25 against Wi-Fi's 35).
                       {{"203.0.113.9", kProtoTCP, 443}, "Ethernet via 10.20.0.1"},
                       {{"192.168.1.7", kProtoUDP, 53}, "Wi-Fi on-link"},
                       {{"127.0.0.1", kProtoTCP, 17333}, "Loopback Pseudo-Interface 1 on-link"},
                       {{"13.69.239.72", kProtoTCP, 443}, "blocked by \"Block Telemetry Upload\" (Ethernet via 10.20.0.1)"},
                       {{"13.69.239.72", kProtoUDP, 443}, "Ethernet via 10.20.0.1"},
                       {{"8.8.8.8", kProtoTCP, 53}, "Ethernet via 10.20.0.1"},
                       {{"8.8.8.7", kProtoTCP, 53}, "blocked by \"ranges\" (Ethernet via 10.20.0.1)"},
                       {{"198.51.100.7", kProtoUDP, 67}, "Ethernet via 10.20.0.1"},
                       {{"198.51.100.7", kProtoUDP, 68}, "blocked by \"udp ports\" (Ethernet via 10.20.0.1)"},
                       // A rule with ports covers TCP and UDP only.
                       {{"198.51.100.7", kProtoGRE}, "Ethernet via 10.20.0.1"},
                       {{"10.20.0.9", kProtoICMP}, "blocked by \"subnet keyword\" (Ethernet on-link)"},
                       {{"203.0.113.9", kProtoGRE}, "blocked by \"gre by number\" (Ethernet via 10.20.0.1)"},
                       {{"203.0.113.9", kProtoESP}, "Ethernet via 10.20.0.1"},
                   });
}

// With the default outbound action Block only what an allow rule names leaves, but a block rule
// wins over any allow rule; a profile that is off filters nothing; a rule scoped to an interface,
// a local address or a local port covers only packets that have it.
TEST(PacketPath, DefaultActionAllowRulesAndScopes) {
    HostState h = testing::bareSample("laptop");
    for (auto& p : h.firewallProfiles) p.defaultOutboundAction = "Block";
    FirewallRule dhcp = rule("dhcp", "Allow", "UDP", {"255.255.255.255", "10.20.0.1"}, {"67"});
    dhcp.localPort = {"68"};
    h.firewallRules.push_back(dhcp);
    FirewallRule wifi = rule("wi-fi only", "Allow", "Any", {"Any"});
    wifi.interfaceAlias = {"wi-fi"};
    h.firewallRules.push_back(wifi);
    FirewallRule fromEthernet = rule("from ethernet's address", "Allow", "Any", {"203.0.113.0/24"});
    fromEthernet.localAddress = {"10.20.0.57"};
    h.firewallRules.push_back(fromEthernet);
    h.firewallRules.push_back(rule("some program", "Allow", "TCP", {"Any"}, {"8443"}));
    h.firewallRules.back().program = "C:\\Tools\\app.exe";
    h.firewallRules.push_back(blockRule("wins over allow", "Any", {"203.0.113.66"}));

    const std::string dflt = "blocked by the default outbound action (Ethernet via 10.20.0.1)";
    expectPaths(h, {
                       {{"198.51.100.7", kProtoTCP, 443}, dflt},
                       {{"10.20.0.1", kProtoUDP, 67, 68}, "Ethernet on-link"},
                       {{"255.255.255.255", kProtoUDP, 67, 68}, "Ethernet on-link"},
                       {{"10.20.0.1", kProtoUDP, 67, 5353}, "blocked by the default outbound action (Ethernet on-link)"},
                       {{"10.20.0.1", kProtoTCP, 67, 68}, "blocked by the default outbound action (Ethernet on-link)"},
                       {{"192.168.1.7", kProtoESP}, "Wi-Fi on-link"},
                       {{"203.0.113.9", kProtoGRE}, "Ethernet via 10.20.0.1"},
                       {{"203.0.113.66", kProtoTCP, 443}, "blocked by \"wins over allow\" (Ethernet via 10.20.0.1)"},
                       // An allow rule of one program lets that program's packets out.
                       {{"198.51.100.7", kProtoTCP, 8443}, "Ethernet via 10.20.0.1"},
                       {{"127.0.0.1", kProtoTCP, 443}, "Loopback Pseudo-Interface 1 on-link"},
                   });
    // Off in one profile: the packet leaves under that one.
    h.firewallProfiles[2].enabled = "False";
    expectPaths(h, {{{"198.51.100.7", kProtoTCP, 443}, "Ethernet via 10.20.0.1"}});
}

// IPv6 leaves by the connected adapter that has IPv6 and a router, unless a rule or the default
// action stops it.
TEST(PacketPath, IPv6) {
    HostState h = *sampleHost("laptop");
    expectPaths(h, {
                       {{"2001:db8::7", kProtoTCP, 443}, "Ethernet (IPv6)"},
                       {{"::1", kProtoTCP, 443}, "Loopback Pseudo-Interface 1"},
                   });
    findAdapter(h, "Ethernet")->ipv6 = false;
    expectPaths(h, {{{"2001:db8::7", kProtoUDP, 53}, "Wi-Fi (IPv6)"}});
    h.firewallRules.push_back(blockRule("all ipv6", "Any", {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
    h.firewallRules.push_back(blockRule("documentation", "Any", {"2001:db8::/32"}));
    expectPaths(h, {
                       {{"2001:db8::7", kProtoICMPv6}, "blocked by \"all ipv6\" (Wi-Fi (IPv6))"},
                       // The IPv6 range covers no IPv4 packet.
                       {{"203.0.113.9", kProtoTCP, 443}, "Ethernet via 10.20.0.1"},
                   });
    h.firewallRules.erase(h.firewallRules.end() - 2);
    expectPaths(h, {
                       {{"2001:db8::7", kProtoICMPv6}, "blocked by \"documentation\" (Wi-Fi (IPv6))"},
                       {{"2001:db9::7", kProtoICMPv6}, "Wi-Fi (IPv6)"},
                   });
    for (auto& a : h.adapters) a.ipv6 = false;
    expectPaths(h, {{{"2001:db8::7", kProtoTCP, 443}, "no route"}});
}

// Without a tunnel every public destination leaves in the clear, by every protocol; the count is
// what a test of the kill switch asserts to be zero.
TEST(PacketPath, LeaksOutsideProbesEveryProtocol) {
    const HostState h = *sampleHost("laptop");
    const auto all = leaksOutside(h, "ZelkVPN", {}, 100, 7);
    // Eight probes of each IPv4 destination and three of each IPv6 one; the one blocked address of
    // the sample is not likely drawn.
    EXPECT_EQ(all.size(), 1100u);
    EXPECT_EQ(leaksOutside(h, "ZelkVPN", {}, 100, 7), all);
    EXPECT_EQ(leaksOutside(h, "Ethernet", {}, 100, 7).size(), 0u);
    auto count = [&](const std::string& part) {
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const std::pair<const char*, long> parts[] = {{"/gre:", 100},  {"/esp:", 100},    {"/41:", 100},
                                                  {"/icmp:", 100}, {"/icmpv6:", 100}, {":67/udp from 68:", 100},
                                                  {"]:", 200}};
    for (const auto& [part, n] : parts) EXPECT_EQ(count(part), n) << part;
}

TEST(PacketPath, ProtocolNames) {
    EXPECT_EQ(parseProtocol("GRE"), kProtoGRE);
    EXPECT_EQ(parseProtocol("esp"), kProtoESP);
    EXPECT_EQ(parseProtocol("41"), kProtoIPv6);
    EXPECT_EQ(parseProtocol("0"), 0);
    EXPECT_FALSE(parseProtocol("256"));
    EXPECT_FALSE(parseProtocol("sctp"));
    EXPECT_EQ(describePacket({"203.0.113.9", kProtoUDP, 67, 68}), "203.0.113.9:67/udp from 68");
    EXPECT_EQ(describePacket({"203.0.113.9", kProtoIPv6}), "203.0.113.9/41");
    EXPECT_EQ(describePacket({"2001:db8::1", kProtoTCP, 443}), "[2001:db8::1]:443/tcp");
}

}  // namespace
}  // namespace zelk::winsim
