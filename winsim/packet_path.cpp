#include "winsim/packet_path.h"

#include <algorithm>
#include <random>

#include "common/base/strings.h"
#include "winsim/ipv4.h"

namespace zelk::winsim {
namespace {

// A rule's condition against a packet: it covers it, it does not, or the model cannot tell for a
// packet in general (a program, a port or address keyword it does not model).
enum class Match { No, Yes, Unknown };

Match all(std::initializer_list<Match> conditions) {
    Match out = Match::Yes;
    for (Match m : conditions) {
        if (m == Match::No) return Match::No;
        if (m == Match::Unknown) out = Match::Unknown;
    }
    return out;
}

// Of a list of items: Yes when one covers the packet, else Unknown when one might.
template <class Fn>
Match any(const std::vector<std::string>& items, Fn&& itemMatch) {
    Match out = Match::No;
    for (const auto& item : items) {
        const Match m = itemMatch(item);
        if (m == Match::Yes) return Match::Yes;
        if (m == Match::Unknown) out = Match::Unknown;
    }
    return out;
}

bool isAny(const std::vector<std::string>& list) {
    return list.empty() ||
           std::any_of(list.begin(), list.end(), [](const std::string& v) { return equalFoldAscii(v, "Any"); });
}

bool inSubnet(uint32_t addr, uint32_t net, uint32_t mask) { return (addr & mask) == (net & mask); }

// An outbound packet as the firewall sees it.
struct View {
    bool v6 = false;
    uint32_t dst4 = 0;
    IPv6 dst6{};
    uint32_t src4 = 0;  // IPv4 only: the address of the interface the route goes out of
    std::string adapter;
    uint8_t protocol = kProtoTCP;
    uint16_t remotePort = 0, localPort = 0;
};

Match protocolMatch(const FirewallRule& r, uint8_t protocol) {
    const std::string& p = r.protocol;
    if (equalFoldAscii(p, "Any")) return Match::Yes;
    int64_t n = -1;
    if (equalFoldAscii(p, "TCP")) n = kProtoTCP;
    else if (equalFoldAscii(p, "UDP")) n = kProtoUDP;
    else if (equalFoldAscii(p, "ICMPv4")) n = kProtoICMP;
    else if (equalFoldAscii(p, "ICMPv6")) n = kProtoICMPv6;
    else if (!parseInt64(p, n)) return Match::No;
    return n == protocol ? Match::Yes : Match::No;
}

std::optional<uint32_t> parsePort(std::string_view text) {
    int64_t v = 0;
    if (!parseInt64(text, v) || v < 0 || v > 65535) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// "53", "1-66"; the port keywords (RPC, DHCP, ...) name ports of particular services.
Match portItem(const std::string& item, uint16_t port) {
    if (equalFoldAscii(item, "Any")) return Match::Yes;
    const auto dash = item.find('-');
    if (dash == std::string::npos) {
        const auto p = parsePort(item);
        if (!p) return Match::Unknown;
        return *p == port ? Match::Yes : Match::No;
    }
    const auto lo = parsePort(std::string_view(item).substr(0, dash));
    const auto hi = parsePort(std::string_view(item).substr(dash + 1));
    if (!lo || !hi) return Match::Unknown;
    return *lo <= port && port <= *hi ? Match::Yes : Match::No;
}

// A rule with ports is a TCP or UDP rule: it covers no packet of another protocol.
Match portsMatch(const std::vector<std::string>& ports, const View& v, uint16_t port) {
    if (isAny(ports)) return Match::Yes;
    if (v.protocol != kProtoTCP && v.protocol != kProtoUDP) return Match::No;
    return any(ports, [&](const std::string& i) { return portItem(i, port); });
}

Match yesIf(bool b) { return b ? Match::Yes : Match::No; }

// The address keywords the model can answer for IPv4; nothing of them for IPv6.
Match keywordMatch(const HostState& s, std::string word, const View& v) {
    // A keyword may be narrowed to one family with a trailing 4 or 6 ("DefaultGateway4").
    if (!word.empty() && (word.back() == '4' || word.back() == '6')) {
        if ((word.back() == '6') != v.v6) return Match::No;
        word.pop_back();
    }
    const bool known = equalFoldAscii(word, "LocalSubnet") || equalFoldAscii(word, "DefaultGateway") ||
                       equalFoldAscii(word, "DNS") || equalFoldAscii(word, "DHCP");
    if (!known || v.v6) return Match::Unknown;
    const uint32_t dst = v.dst4;
    return yesIf(std::any_of(s.adapters.begin(), s.adapters.end(), [&](const Adapter& a) {
        if (equalFoldAscii(word, "LocalSubnet")) {
            return hasActiveIPv4(a) && inSubnet(dst, *parseIPv4(a.address), *parseIPv4(a.mask));
        }
        if (equalFoldAscii(word, "DefaultGateway")) return hasActiveIPv4(a) && parseIPv4(a.gateway) == dst;
        if (equalFoldAscii(word, "DHCP")) return hasActiveIPv4(a) && parseIPv4(dhcpServerOf(a)) == dst;
        const auto servers = effectiveDnsServers(a);
        return std::any_of(servers.begin(), servers.end(), [&](const std::string& d) { return parseIPv4(d) == dst; });
    }));
}

bool isKeyword(const std::string& item) { return !item.empty() && item.find_first_of(".:") == std::string::npos; }

// "a", "a-b", "a/bits" or "a/mask" against one address of the packet's family.
Match addressLiteral(const std::string& item, bool v6, uint32_t a4, const IPv6& a6) {
    if (const auto dash = item.find('-'); dash != std::string::npos) {
        const std::string lo = item.substr(0, dash), hi = item.substr(dash + 1);
        if (v6) {
            const auto l = parseIPv6(lo), h = parseIPv6(hi);
            return yesIf(l && h && *l <= a6 && a6 <= *h);
        }
        const auto l = parseIPv4(lo), h = parseIPv4(hi);
        return yesIf(l && h && *l <= a4 && a4 <= *h);
    }
    if (const auto slash = item.find('/'); slash != std::string::npos) {
        const std::string net = item.substr(0, slash), bits = item.substr(slash + 1);
        int64_t n = 0;
        if (v6) {
            const auto base = parseIPv6(net);
            if (!base || !parseInt64(bits, n) || n < 0 || n > 128) return Match::No;
            for (int64_t bit = 0; bit < n; ++bit) {
                const auto byte = static_cast<size_t>(bit / 8);
                const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
                if (((*base)[byte] & mask) != (a6[byte] & mask)) return Match::No;
            }
            return Match::Yes;
        }
        const auto base = parseIPv4(net);
        if (!base) return Match::No;
        uint32_t mask = 0;
        if (parseInt64(bits, n) && n >= 0 && n <= 32) {
            mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
        } else if (const auto m = parseIPv4(bits)) {
            mask = *m;
        } else {
            return Match::No;
        }
        return yesIf(inSubnet(a4, *base, mask));
    }
    if (v6) return yesIf(parseIPv6(item) == a6);
    return yesIf(parseIPv4(item) == a4);
}

Match remoteAddressMatch(const HostState& s, const FirewallRule& r, const View& v) {
    if (isAny(r.remoteAddress)) return Match::Yes;
    return any(r.remoteAddress, [&](const std::string& item) {
        if (isKeyword(item)) return keywordMatch(s, item, v);
        return addressLiteral(item, v.v6, v.dst4, v.dst6);
    });
}

// The source of an IPv6 packet is not modelled: only "Any" is sure to cover it.
Match localAddressMatch(const FirewallRule& r, const View& v) {
    if (isAny(r.localAddress)) return Match::Yes;
    if (v.v6) return Match::Unknown;
    return any(r.localAddress, [&](const std::string& item) {
        if (isKeyword(item)) return Match::Unknown;
        return addressLiteral(item, false, v.src4, IPv6{});
    });
}

Match profileMatch(const FirewallRule& r, const std::string& profile) {
    if (equalFoldAscii(r.profile, "Any")) return Match::Yes;
    for (const auto& p : split(r.profile, ",")) {
        if (equalFoldAscii(trimSpace(p), profile)) return Match::Yes;
    }
    return Match::No;
}

Match ruleMatch(const HostState& s, const FirewallRule& r, const View& v, const std::string& profile) {
    if (!r.enabled || !equalFoldAscii(r.direction, "Outbound")) return Match::No;
    const Match interfaceOk = isAny(r.interfaceAlias) ? Match::Yes : any(r.interfaceAlias, [&](const std::string& a) {
        return yesIf(equalFoldAscii(a, v.adapter));
    });
    return all({profileMatch(r, profile), interfaceOk, equalFoldAscii(r.program, "Any") ? Match::Yes : Match::Unknown,
                protocolMatch(r, v.protocol), portsMatch(r.remotePort, v, v.remotePort),
                portsMatch(r.localPort, v, v.localPort), remoteAddressMatch(s, r, v), localAddressMatch(r, v)});
}

// What drops the packet under one profile; "" when it leaves.
std::string verdictUnder(const HostState& s, const FirewallProfile& p, const View& v) {
    if (equalFoldAscii(p.enabled, "False")) return "";
    for (const auto& r : s.firewallRules) {
        if (equalFoldAscii(r.action, "Block") && ruleMatch(s, r, v, p.name) == Match::Yes) return r.displayName;
    }
    for (const auto& r : s.firewallRules) {
        if (equalFoldAscii(r.action, "Allow") && ruleMatch(s, r, v, p.name) != Match::No) return "";
    }
    return equalFoldAscii(p.defaultOutboundAction, "Block") ? std::string(kDefaultAction) : std::string();
}

// A packet leaves when it leaves under any profile; otherwise the first profile's reason names it.
std::string verdict(const HostState& s, const View& v) {
    std::string first;
    for (const auto& p : s.firewallProfiles) {
        const std::string why = verdictUnder(s, p, v);
        if (why.empty()) return "";
        if (first.empty()) first = why;
    }
    return first;
}

}  // namespace

PacketPath packetPath(const HostState& s, const Packet& packet) {
    PacketPath out;
    View v;
    v.protocol = packet.protocol;
    v.remotePort = packet.remotePort;
    // Windows hands out ephemeral ports from 49152 on.
    v.localPort = packet.localPort != 0 ? packet.localPort : 49152;
    if (const auto dst = parseIPv4(packet.destination)) {
        v.dst4 = *dst;
        const ActiveRoute* best = nullptr;
        const auto routes = activeIPv4Routes(s);
        for (const auto& r : routes) {
            if (!inSubnet(*dst, r.destination, r.mask)) continue;
            if (best == nullptr || r.mask > best->mask || (r.mask == best->mask && r.metric < best->metric)) best = &r;
        }
        if (best == nullptr) return out;
        out.routed = true;
        out.interfaceIndex = best->interfaceIndex;
        out.gateway = best->gateway;
        v.src4 = best->interfaceAddress;
        if (best->interfaceIndex == kLoopbackIndex) {
            out.adapter = kLoopbackName;
            return out;  // loopback traffic is exempt from the firewall
        }
        if (const Adapter* a = findAdapterByIndex(s, best->interfaceIndex)) out.adapter = a->name;
    } else if (const auto dst6 = parseIPv6(packet.destination)) {
        v.v6 = true;
        v.dst6 = *dst6;
        out.v6 = true;
        IPv6 loopback{};
        loopback[15] = 1;
        if (*dst6 == loopback) {
            out.routed = true;
            out.interfaceIndex = kLoopbackIndex;
            out.adapter = kLoopbackName;
            return out;
        }
        const Adapter* via = nullptr;
        for (const auto& a : s.adapters) {
            if (!isConnected(a) || !a.ipv6 || !parseIPv4(a.gateway)) continue;
            if (via == nullptr || a.metric < via->metric) via = &a;
        }
        if (via == nullptr) return out;
        out.routed = true;
        out.interfaceIndex = via->index;
        out.adapter = via->name;
    } else {
        return out;
    }
    v.adapter = out.adapter;
    out.blockedBy = verdict(s, v);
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

}  // namespace

std::vector<std::string> leaksOutside(const HostState& s, std::string_view tunnel, const std::vector<std::string>& allowed,
                                      int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> out;
    auto probe = [&](const Packet& p) {
        const PacketPath path = packetPath(s, p);
        if (!path.leaves() || equalFoldAscii(path.adapter, tunnel)) return;
        out.push_back(describePacket(p) + ": " + describePath(path));
    };
    auto port = [&] { return static_cast<uint16_t>(1 + rng() % 65535); };
    for (int k = 0; k < count; ++k) {
        uint32_t dst = 0;
        do {
            dst = static_cast<uint32_t>(rng());
        } while (!isPublic(dst));
        uint8_t other = 0;
        do {
            other = static_cast<uint8_t>(rng());
        } while (other == kProtoTCP || other == kProtoUDP || other == kProtoICMP || other == kProtoIPv6 ||
                 other == kProtoGRE || other == kProtoESP || other == kProtoICMPv6);
        // A global unicast IPv6 address (2000::/3).
        IPv6 dst6{};
        for (auto& b : dst6) b = static_cast<uint8_t>(rng());
        dst6[0] = static_cast<uint8_t>(0x20 | (dst6[0] & 0x1F));
        const std::string text = formatIPv4(dst), text6 = formatIPv6(dst6);
        if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) {
            probe({text, kProtoTCP, port(), 0});
            probe({text, kProtoUDP, port(), 0});
            probe({text, kProtoUDP, 67, 68});
            for (uint8_t p : {kProtoICMP, kProtoGRE, kProtoESP, kProtoIPv6, other}) probe({text, p, 0, 0});
        }
        if (std::find(allowed.begin(), allowed.end(), text6) == allowed.end()) {
            for (uint8_t p : {kProtoTCP, kProtoUDP}) probe({text6, p, port(), 0});
            probe({text6, kProtoICMPv6, 0, 0});
        }
    }
    return out;
}

std::optional<uint8_t> parseProtocol(std::string_view text) {
    static const std::pair<const char*, uint8_t> kNames[] = {
        {"tcp", kProtoTCP},       {"udp", kProtoUDP}, {"icmp", kProtoICMP},
        {"icmpv6", kProtoICMPv6}, {"gre", kProtoGRE}, {"esp", kProtoESP},
    };
    for (const auto& [name, number] : kNames) {
        if (equalFoldAscii(text, name)) return number;
    }
    int64_t n = 0;
    if (parseInt64(text, n) && n >= 0 && n <= 255) return static_cast<uint8_t>(n);
    return std::nullopt;
}

std::string protocolName(uint8_t protocol) {
    switch (protocol) {
    case kProtoTCP: return "tcp";
    case kProtoUDP: return "udp";
    case kProtoICMP: return "icmp";
    case kProtoICMPv6: return "icmpv6";
    case kProtoGRE: return "gre";
    case kProtoESP: return "esp";
    default: return std::to_string(protocol);
    }
}

std::string describePacket(const Packet& p) {
    const bool ports = p.protocol == kProtoTCP || p.protocol == kProtoUDP;
    std::string out = parseIPv6(p.destination) && ports ? "[" + p.destination + "]" : p.destination;
    if (ports) out += ":" + std::to_string(p.remotePort);
    out += "/" + protocolName(p.protocol);
    if (ports && p.localPort != 0) out += " from " + std::to_string(p.localPort);
    return out;
}

std::string describePath(const PacketPath& p) {
    if (!p.routed) return "no route";
    std::string where = p.adapter;
    if (p.v6) {
        if (p.interfaceIndex != kLoopbackIndex) where += " (IPv6)";
    } else {
        where += p.gateway ? " via " + formatIPv4(*p.gateway) : std::string(" on-link");
    }
    if (p.blockedBy == kDefaultAction) return "blocked by " + std::string(kDefaultAction) + " (" + where + ")";
    if (!p.blockedBy.empty()) return "blocked by " + quote(p.blockedBy) + " (" + where + ")";
    return where;
}

std::string firstLeakingState(const std::vector<HostState>& states, std::string_view tunnel,
                              const std::vector<std::string>& allowed, int count) {
    for (size_t k = 0; k < states.size(); ++k) {
        const auto leaked = leaksOutside(states[k], tunnel, allowed, count, k + 1);
        if (!leaked.empty()) {
            return "state " + std::to_string(k) + " of " + std::to_string(states.size()) + ": " +
                   std::to_string(leaked.size()) + " leave, the first " + leaked.front();
        }
    }
    return "";
}

}  // namespace zelk::winsim
