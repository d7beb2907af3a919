#include "engine/src/router/rules.h"

#include <algorithm>

namespace zelk::engine {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The first prefix_len bits of two addresses of one version, in network order, are equal.
template <size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix_len) {
    const size_t whole = prefix_len / 8;
    if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
    const unsigned rest = prefix_len % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool in_range(const IpAddr& address, const RuleMatch::IpRange& range) {
    if (address.is_v4() && range.network.is_v4()) {
        if (range.prefix_len > 32) return false;
        return same_prefix(address.to_v4().to_bytes(), range.network.to_v4().to_bytes(), range.prefix_len);
    }
    if (address.is_v6() && range.network.is_v6()) {
        if (range.prefix_len > 128) return false;
        return same_prefix(address.to_v6().to_bytes(), range.network.to_v6().to_bytes(), range.prefix_len);
    }
    return false;
}

VpnError invalid_config(std::string text) { return VpnError(ErrorKind::InvalidConfig, std::move(text)); }

VpnError invalid_packet(std::string text) { return VpnError(ErrorKind::InvalidPacket, std::move(text)); }

uint16_t read_u16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>((p[at] << 8) | p[at + 1]); }

bool carries_ports(IpProtocol protocol) { return protocol == IpProtocol::Tcp || protocol == IpProtocol::Udp; }

}  // namespace

std::optional<IpAddr> parse_ip_address(std::string_view text) {
    // The system parsers also take a zone index ("fe80::1%eth0"); addresses here never have one.
    if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    IpAddr address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

const char* rule_action_name(RuleAction action) {
    switch (action) {
    case RuleAction::Proxy: return "Proxy";
    case RuleAction::Direct: return "Direct";
    case RuleAction::Block: return "Block";
    }
    return "Proxy";
}

IpProtocol ip_protocol_from_number(uint8_t number) {
    switch (number) {
    case 1: return IpProtocol::Icmp;
    case 6: return IpProtocol::Tcp;
    case 17: return IpProtocol::Udp;
    case 58: return IpProtocol::Icmpv6;
    default: return IpProtocol::Other;
    }
}

const char* ip_protocol_name(IpProtocol protocol) {
    switch (protocol) {
    case IpProtocol::Icmp: return "Icmp";
    case IpProtocol::Tcp: return "Tcp";
    case IpProtocol::Udp: return "Udp";
    case IpProtocol::Icmpv6: return "Icmpv6";
    case IpProtocol::Other: return "Other";
    }
    return "Other";
}

VpnResult<PacketInfo> parse_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) return invalid_packet("Empty packet");
    const unsigned version = packet[0] >> 4;
    PacketInfo info;
    if (version == 4) {
        if (packet.size() < 20) return invalid_packet("IPv4 header too short");
        const size_t header_len = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (packet.size() < header_len) return invalid_packet("IPv4 packet too short");
        info.protocol = ip_protocol_from_number(packet[9]);
        boost::asio::ip::address_v4::bytes_type src{}, dst{};
        std::copy_n(packet.begin() + 12, 4, src.begin());
        std::copy_n(packet.begin() + 16, 4, dst.begin());
        info.source = boost::asio::ip::address_v4(src);
        info.destination = boost::asio::ip::address_v4(dst);
        // Only the first fragment (offset 0) starts with the transport header; the payload of a
        // later fragment would read as arbitrary ports.
        const bool later_fragment = (read_u16(packet, 6) & 0x1FFF) != 0;
        if (carries_ports(info.protocol) && !later_fragment && packet.size() >= header_len + 4) {
            info.source_port = read_u16(packet, header_len);
            info.destination_port = read_u16(packet, header_len + 2);
        }
        return info;
    }
    if (version == 6) {
        if (packet.size() < 40) return invalid_packet("IPv6 header too short");
        // Extension headers are not followed: a packet that carries one reads as Other.
        info.protocol = ip_protocol_from_number(packet[6]);
        boost::asio::ip::address_v6::bytes_type src{}, dst{};
        std::copy_n(packet.begin() + 8, 16, src.begin());
        std::copy_n(packet.begin() + 24, 16, dst.begin());
        info.source = boost::asio::ip::address_v6(src);
        info.destination = boost::asio::ip::address_v6(dst);
        if (carries_ports(info.protocol) && packet.size() >= 44) {
            info.source_port = read_u16(packet, 40);
            info.destination_port = read_u16(packet, 42);
        }
        return info;
    }
    return invalid_packet("Invalid IP version: " + std::to_string(version));
}

bool RuleMatch::matches(const PacketInfo& packet) const {
    return std::visit(
        Overloaded{
            [](const All&) { return true; },
            [&](const IpAddress& m) { return packet.destination == m.address; },
            [&](const IpRange& m) { return in_range(packet.destination, m); },
            [&](const Port& m) { return packet.destination_port == m.port; },
            [&](const PortRange& m) {
                return packet.destination_port && m.start <= *packet.destination_port && *packet.destination_port <= m.end;
            },
            [&](const Protocol& m) { return packet.protocol == m.protocol; },
            [](const Domain&) { return false; },  // packets carry no domain name
            [&](const And& m) {
                return std::all_of(m.rules.begin(), m.rules.end(), [&](const RuleMatch& r) { return r.matches(packet); });
            },
            [&](const Or& m) {
                return std::any_of(m.rules.begin(), m.rules.end(), [&](const RuleMatch& r) { return r.matches(packet); });
            },
            [&](const Not& m) { return !m.rule->matches(packet); },
        },
        value);
}

VpnResult<void> RuleMatch::validate() const {
    auto each = [](const std::vector<RuleMatch>& rules) -> VpnResult<void> {
        if (rules.empty()) return invalid_config("Compound rule must have at least one sub-rule");
        for (const RuleMatch& r : rules) {
            if (auto v = r.validate(); !v) return v;
        }
        return {};
    };
    return std::visit(
        Overloaded{
            [](const IpRange& m) -> VpnResult<void> {
                const unsigned len = m.prefix_len;
                if (m.network.is_v4() && len > 32) {
                    return invalid_config("IPv4 prefix length " + std::to_string(len) + " is invalid (max 32)");
                }
                if (m.network.is_v6() && len > 128) {
                    return invalid_config("IPv6 prefix length " + std::to_string(len) + " is invalid (max 128)");
                }
                return {};
            },
            [](const PortRange& m) -> VpnResult<void> {
                if (m.start > m.end) {
                    return invalid_config("Invalid port range: " + std::to_string(m.start) + "-" + std::to_string(m.end) +
                                          " (start > end)");
                }
                return {};
            },
            [](const Domain& m) -> VpnResult<void> {
                if (m.domain.empty()) return invalid_config("Domain cannot be empty");
                return {};
            },
            [&](const And& m) { return each(m.rules); },
            [&](const Or& m) { return each(m.rules); },
            [](const Not& m) { return m.rule->validate(); },
            [](const auto&) -> VpnResult<void> { return {}; },
        },
        value);
}

}  // namespace zelk::engine
