#pragma once
// Where an outbound packet of this host goes: the route Windows picks for its destination
// (longest prefix, then lowest metric) and what Windows Firewall makes of it. The firewall is
// modelled as Windows applies it: loopback traffic is exempt; with a profile off nothing is
// filtered; otherwise a matching block rule drops the packet whatever allows it, a matching allow
// rule lets it out, and the profile's default outbound action decides the rest ("NotConfigured"
// is Allow). The host's adapters are not bound to a profile here, so a packet counts as leaving
// when it leaves under any of the three. Tests ask it "does this packet leave outside the tunnel"
// in each state of a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/model.h"

namespace zelk::winsim {

// IP protocol numbers (IANA) of the protocols the tests name.
inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoIPv6 = 41;  // IPv6 carried in IPv4 (6to4, ISATAP)
inline constexpr uint8_t kProtoGRE = 47;
inline constexpr uint8_t kProtoESP = 50;
inline constexpr uint8_t kProtoICMPv6 = 58;

struct Packet {
    std::string destination;  // an IPv4 or IPv6 address literal
    uint8_t protocol = kProtoTCP;
    uint16_t remotePort = 0;  // TCP and UDP
    uint16_t localPort = 0;   // TCP and UDP; 0 stands for an ephemeral port of the system's range
};

struct PacketPath {
    bool routed = false;  // some route covers the destination
    bool v6 = false;
    uint32_t interfaceIndex = 0;
    std::string adapter;              // the adapter the route goes out of
    std::optional<uint32_t> gateway;  // IPv4 next hop; nothing: on-link (IPv6: the adapter's router)
    // What drops it: a block rule's display name, or the default outbound action (kDefaultAction);
    // "" when it leaves.
    std::string blockedBy;

    // The packet goes out of an adapter of the host.
    bool leaves() const { return routed && blockedBy.empty(); }
};

// blockedBy of a packet no rule allowed under a profile whose default outbound action is Block.
inline constexpr std::string_view kDefaultAction = "the default outbound action";

// The path of a packet of this host. A firewall rule matches when each of its conditions covers
// the packet: protocol (any number), remote and local ports, remote and local (source) address,
// interface alias and profile. A condition the model cannot decide for a packet in general (a
// program, a port keyword, an address keyword other than LocalSubnet, DefaultGateway, DNS and
// DHCP) counts against a block rule and for an allow rule, so a leak is never hidden. IPv6 goes
// out of the connected adapter with the IPv6 binding on and an IPv4 gateway (its router serves
// IPv6 too) that has the lowest metric.
PacketPath packetPath(const HostState& s, const Packet& packet);

// Of count public destinations drawn from seed, the probes that leave the host out of an adapter
// other than tunnel, described as "203.0.113.9:443/tcp: Wi-Fi via 192.168.1.1". Each IPv4
// destination is probed with TCP and UDP to a random port, UDP from port 68 to 67 (DHCP's ports),
// ICMP, GRE, ESP, IPv6 in IPv4 (41) and one other protocol number; each IPv6 destination with TCP,
// UDP and ICMPv6. Destinations listed in allowed are not probed. Tests ask it whether anything
// leaks outside the tunnel.
std::vector<std::string> leaksOutside(const HostState& s, std::string_view tunnel, const std::vector<std::string>& allowed,
                                      int count, uint64_t seed);

// Of states (a host's trace, Host::tracedStates), the first that lets anything out of an adapter
// other than tunnel but to allowed, each probed as leaksOutside probes count destinations (seeded
// by its place); "" when none does, else "state 3 of 25: 41 leave, the first <probe>".
std::string firstLeakingState(const std::vector<HostState>& states, std::string_view tunnel,
                              const std::vector<std::string>& allowed, int count);

// "tcp", "udp", "icmp", "icmpv6", "gre", "esp" (without regard to case) or a number 0..255.
std::optional<uint8_t> parseProtocol(std::string_view text);
// The name parseProtocol takes, or the number.
std::string protocolName(uint8_t protocol);
// "203.0.113.9:443/tcp", "203.0.113.9:67/udp from 68", "203.0.113.9/gre", "[2001:db8::1]:443/tcp".
std::string describePacket(const Packet& p);
// "Wi-Fi via 192.168.1.1", "ZelkVPN on-link", "Wi-Fi (IPv6)", "blocked by \"<rule>\" (Wi-Fi via
// 192.168.1.1)", "blocked by the default outbound action (...)", "no route".
std::string describePath(const PacketPath& p);

}  // namespace zelk::winsim
