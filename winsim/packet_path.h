#pragma once
// Where an outbound IPv4 packet of this host goes: the route Windows picks for its destination
// (longest prefix, then lowest metric) and whether an enabled outbound block rule of the firewall
// drops it. Block rules win over allow rules on Windows, so a packet that matches any block rule
// is dropped whatever else allows it; with no block rule it leaves (the default outbound action
// is to allow). Tests ask it "does this packet leave outside the tunnel" in each state of a
// connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winsim/model.h"

namespace zelk::winsim {

enum class Protocol { TCP, UDP, ICMP };

struct PacketPath {
    bool routed = false;  // some route covers the destination
    uint32_t interfaceIndex = 0;
    std::string adapter;              // the adapter the route goes out of
    std::optional<uint32_t> gateway;  // next hop; nothing: on-link
    std::string blockedBy;            // display name of the block rule that drops it; "" when none does

    // The packet goes out of an adapter of the host.
    bool leaves() const { return routed && blockedBy.empty(); }
};

// The path of a packet of this host to destination (and, for TCP and UDP, its remote port).
// A firewall rule matches when its protocol, remote port and remote address cover the packet;
// rules limited to a program, a service, a local port or a local address are taken to match no
// packet in general, and of the address keywords only LocalSubnet, DefaultGateway and DNS are
// understood (any other keyword matches nothing).
PacketPath packetPath(const HostState& s, uint32_t destination, Protocol protocol, uint16_t port = 0);

// Of count public IPv4 destinations drawn from seed (TCP and UDP to random ports, ICMP), those
// whose packets leave the host out of an adapter other than tunnel, unless their destination is
// one of allowed, described as "203.0.113.9:443/tcp: Wi-Fi via 192.168.1.1". UDP to port 67 (a
// DHCP server's) is never drawn. Tests ask it whether anything leaks outside the tunnel.
std::vector<std::string> leaksOutside(const HostState& s, std::string_view tunnel, const std::vector<std::string>& allowed,
                                      int count, uint64_t seed);

// "tcp", "udp" or "icmp", without regard to case.
std::optional<Protocol> parseProtocol(std::string_view text);
// "Wi-Fi via 192.168.1.1", "ZelkVPN on-link", "blocked by \"<rule>\" (Wi-Fi via 192.168.1.1)",
// "no route".
std::string describePath(const PacketPath& p);

}  // namespace zelk::winsim
