#include "winsim/packet_path.h"

#include <algorithm>
#include <random>

#include "common/base/strings.h"
#include "winsim/ipv4.h"

namespace zelk::winsim {
namespace {

bool isAny(const std::vector<std::string>& list) {
    return list.empty() ||
           std::any_of(list.begin(), list.end(), [](const std::string& v) { return equalFoldAscii(v, "Any"); });
}

bool protocolMatches(const FirewallRule& r, Protocol p) {
    if (equalFoldAscii(r.protocol, "Any")) return true;
    switch (p) {
    case Protocol::TCP: return equalFoldAscii(r.protocol, "TCP") || r.protocol == "6";
    case Protocol::UDP: return equalFoldAscii(r.protocol, "UDP") || r.protocol == "17";
    case Protocol::ICMP: return equalFoldAscii(r.protocol, "ICMPv4") || r.protocol == "1";
    }
    return false;
}

std::optional<uint32_t> parsePort(std::string_view text) {
    int64_t v = 0;
    if (!parseInt64(text, v) || v < 0 || v > 65535) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// "53", "1-66"; the port keywords (RPC, DHCP, ...) name ports of particular services and match no
// packet in general.
bool portMatches(const std::string& item, uint16_t port) {
    if (equalFoldAscii(item, "Any")) return true;
    const auto dash = item.find('-');
    if (dash == std::string::npos) {
        const auto p = parsePort(item);
        return p && *p == port;
    }
    const auto lo = parsePort(std::string_view(item).substr(0, dash));
    const auto hi = parsePort(std::string_view(item).substr(dash + 1));
    return lo && hi && *lo <= port && port <= *hi;
}

bool portsMatch(const FirewallRule& r, Protocol p, uint16_t port) {
    if (isAny(r.remotePort)) return true;
    if (p == Protocol::ICMP) return false;
    return std::any_of(r.remotePort.begin(), r.remotePort.end(), [&](const std::string& i) { return portMatches(i, port); });
}

bool inSubnet(uint32_t addr, uint32_t net, uint32_t mask) { return (addr & mask) == (net & mask); }

// One entry of a rule's remote addresses: "Any", an address, "a-b", "a/bits" or "a/mask", or a
// keyword the host can answer.
bool addressMatches(const HostState& s, const std::string& item, uint32_t dst) {
    if (equalFoldAscii(item, "Any")) return true;
    // Keywords may be narrowed to IPv4 with a trailing 4 ("DefaultGateway4").
    std::string word = item;
    if (!word.empty() && word.back() == '4') word.pop_back();
    if (equalFoldAscii(word, "LocalSubnet")) {
        return std::any_of(s.adapters.begin(), s.adapters.end(), [&](const Adapter& a) {
            return hasActiveIPv4(a) && inSubnet(dst, *parseIPv4(a.address), *parseIPv4(a.mask));
        });
    }
    if (equalFoldAscii(word, "DefaultGateway")) {
        return std::any_of(s.adapters.begin(), s.adapters.end(),
                           [&](const Adapter& a) { return hasActiveIPv4(a) && parseIPv4(a.gateway) == dst; });
    }
    if (equalFoldAscii(word, "DNS")) {
        return std::any_of(s.adapters.begin(), s.adapters.end(), [&](const Adapter& a) {
            const auto servers = effectiveDnsServers(a);
            return std::any_of(servers.begin(), servers.end(), [&](const std::string& d) { return parseIPv4(d) == dst; });
        });
    }
    if (const auto dash = item.find('-'); dash != std::string::npos) {
        const auto lo = parseIPv4(std::string_view(item).substr(0, dash));
        const auto hi = parseIPv4(std::string_view(item).substr(dash + 1));
        return lo && hi && *lo <= dst && dst <= *hi;
    }
    if (const auto slash = item.find('/'); slash != std::string::npos) {
        const auto net = parseIPv4(std::string_view(item).substr(0, slash));
        if (!net) return false;
        const std::string_view bits = std::string_view(item).substr(slash + 1);
        int64_t n = 0;
        uint32_t mask = 0;
        if (parseInt64(bits, n) && n >= 0 && n <= 32) {
            mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
        } else if (const auto m = parseIPv4(bits)) {
            mask = *m;
        } else {
            return false;
        }
        return inSubnet(dst, *net, mask);
    }
    return parseIPv4(item) == dst;
}

bool blocks(const HostState& s, const FirewallRule& r, uint32_t dst, Protocol p, uint16_t port) {
    if (!r.enabled || !equalFoldAscii(r.direction, "Outbound") || !equalFoldAscii(r.action, "Block")) return false;
    // A rule narrowed to one program or to local endpoints drops only some packets of a kind.
    if (!equalFoldAscii(r.program, "Any") || !isAny(r.localPort) || !isAny(r.localAddress)) return false;
    if (!protocolMatches(r, p) || !portsMatch(r, p, port)) return false;
    return isAny(r.remoteAddress) || std::any_of(r.remoteAddress.begin(), r.remoteAddress.end(),
                                                 [&](const std::string& a) { return addressMatches(s, a, dst); });
}

}  // namespace

PacketPath packetPath(const HostState& s, uint32_t destination, Protocol protocol, uint16_t port) {
    PacketPath out;
    const auto routes = activeIPv4Routes(s);
    const ActiveRoute* best = nullptr;
    for (const auto& r : routes) {
        if (!inSubnet(destination, r.destination, r.mask)) continue;
        if (best == nullptr || r.mask > best->mask || (r.mask == best->mask && r.metric < best->metric)) best = &r;
    }
    if (best == nullptr) return out;
    out.routed = true;
    out.interfaceIndex = best->interfaceIndex;
    out.gateway = best->gateway;
    if (best->interfaceIndex == kLoopbackIndex) {
        out.adapter = kLoopbackName;
    } else if (const Adapter* a = findAdapterByIndex(s, best->interfaceIndex)) {
        out.adapter = a->name;
    }
    for (const auto& rule : s.firewallRules) {
        if (blocks(s, rule, destination, protocol, port)) {
            out.blockedBy = rule.displayName;
            break;
        }
    }
    return out;
}

namespace {

// Not in a private, shared, loopback, link-local, multicast or reserved block.
bool isPublic(uint32_t a) {
    static const std::pair<uint32_t, int> kSpecial[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8}, {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0A80000, 16}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& [net, bits] : kSpecial) {
        if (inSubnet(a, net, 0xFFFFFFFFu << (32 - bits))) return false;
    }
    return true;
}

const char* protocolName(Protocol p) {
    switch (p) {
    case Protocol::TCP: return "tcp";
    case Protocol::UDP: return "udp";
    case Protocol::ICMP: return "icmp";
    }
    return "?";
}

}  // namespace

std::vector<std::string> leaksOutside(const HostState& s, std::string_view tunnel, const std::vector<std::string>& allowed,
                                      int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) {
        uint32_t dst = 0;
        do {
            dst = static_cast<uint32_t>(rng());
        } while (!isPublic(dst));
        const auto protocol = static_cast<Protocol>(k % 3);
        uint16_t port = 0;
        if (protocol != Protocol::ICMP) {
            do {
                port = static_cast<uint16_t>(1 + rng() % 65535);
            } while (protocol == Protocol::UDP && port == 67);
        }
        const std::string dstText = formatIPv4(dst);
        if (std::find(allowed.begin(), allowed.end(), dstText) != allowed.end()) continue;
        const PacketPath p = packetPath(s, dst, protocol, port);
        if (!p.leaves() || equalFoldAscii(p.adapter, tunnel)) continue;
        out.push_back(dstText + ":" + std::to_string(port) + "/" + protocolName(protocol) + ": " + describePath(p));
    }
    return out;
}

std::optional<Protocol> parseProtocol(std::string_view text) {
    if (equalFoldAscii(text, "tcp")) return Protocol::TCP;
    if (equalFoldAscii(text, "udp")) return Protocol::UDP;
    if (equalFoldAscii(text, "icmp")) return Protocol::ICMP;
    return std::nullopt;
}

std::string describePath(const PacketPath& p) {
    if (!p.routed) return "no route";
    std::string where = p.adapter + (p.gateway ? " via " + formatIPv4(*p.gateway) : std::string(" on-link"));
    if (!p.blockedBy.empty()) return "blocked by " + quote(p.blockedBy) + " (" + where + ")";
    return where;
}

}  // namespace zelk::winsim
