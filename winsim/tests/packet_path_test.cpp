// Where a packet of the simulated host goes: the route table's choice and the firewall's block
// rules, as the kill-switch tests ask it.

#include <gtest/gtest.h>

#include "winsim/ipv4.h"
#include "winsim/packet_path.h"
#include "winsim/samples.h"

namespace zelk::winsim {
namespace {

FirewallRule blockRule(const std::string& name, const std::string& protocol, std::vector<std::string> remote,
                       std::vector<std::string> ports = {"Any"}) {
    FirewallRule r;
    r.name = name;
    r.displayName = name;
    r.direction = "Outbound";
    r.action = "Block";
    r.protocol = protocol;
    r.remoteAddress = std::move(remote);
    r.remotePort = std::move(ports);
    return r;
}

TEST(PacketPath, RoutesAndBlockRules) {
    HostState h = *sampleHost("laptop");
    h.firewallRules.push_back(blockRule("ranges", "TCP", {"0.0.0.0-8.8.8.7", "8.8.8.9-126.255.255.255"}));
    h.firewallRules.push_back(blockRule("udp ports", "UDP", {"198.51.100.0/24"}, {"1-66", "68-65535"}));
    h.firewallRules.push_back(blockRule("subnet keyword", "ICMPv4", {"LocalSubnet"}));
    FirewallRule program = blockRule("one program only", "Any", {"Any"});
    program.program = "C:\\Tools\\app.exe";
    h.firewallRules.push_back(program);
    FirewallRule off = blockRule("disabled", "Any", {"Any"});
    off.enabled = false;
    h.firewallRules.push_back(off);

    struct Case {
        const char* dst;
        Protocol protocol;
        uint16_t port;
        std::string path;
    };
    const Case cases[] = {
        // Ethernet's default route has the lower metric (25 against Wi-Fi's 35).
        {"203.0.113.9", Protocol::TCP, 443, "Ethernet via 10.20.0.1"},
        {"192.168.1.7", Protocol::UDP, 53, "Wi-Fi on-link"},
        {"127.0.0.1", Protocol::TCP, 17333, "Loopback Pseudo-Interface 1 on-link"},
        {"13.69.239.72", Protocol::TCP, 443, "blocked by \"Block Telemetry Upload\" (Ethernet via 10.20.0.1)"},
        {"13.69.239.72", Protocol::UDP, 443, "Ethernet via 10.20.0.1"},
        {"8.8.8.8", Protocol::TCP, 53, "Ethernet via 10.20.0.1"},
        {"8.8.8.7", Protocol::TCP, 53, "blocked by \"ranges\" (Ethernet via 10.20.0.1)"},
        {"198.51.100.7", Protocol::UDP, 67, "Ethernet via 10.20.0.1"},
        {"198.51.100.7", Protocol::UDP, 68, "blocked by \"udp ports\" (Ethernet via 10.20.0.1)"},
        {"10.20.0.9", Protocol::ICMP, 0, "blocked by \"subnet keyword\" (Ethernet on-link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst);
        EXPECT_EQ(describePath(packetPath(h, *parseIPv4(c.dst), c.protocol, c.port)), c.path);
    }
}

// Without a tunnel every public destination leaves in the clear; the count is what a test of the
// kill switch asserts to be zero.
TEST(PacketPath, LeaksOutsideCountsWhatLeavesElsewhere) {
    const HostState h = *sampleHost("laptop");
    const auto all = leaksOutside(h, "ZelkVPN", {}, 300, 7);
    // The one blocked address of the sample is not likely drawn; everything else leaves.
    EXPECT_GE(all.size(), 299u);
    EXPECT_EQ(leaksOutside(h, "ZelkVPN", {}, 300, 7), all);
    EXPECT_EQ(leaksOutside(h, "Ethernet", {}, 300, 7).size(), 0u);
}

}  // namespace
}  // namespace zelk::winsim
