#pragma once
// Routing rules: a matcher over the IP header fields of an outgoing packet paired with an
// action. The JSON form of rules is read and written with the configuration.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "engine/src/error.h"

namespace zelk::engine {

using IpAddr = boost::asio::ip::address;

// An IPv4 address in dotted-decimal form or an IPv6 address in text form; nothing else (no
// zone index, no leading zeros in an IPv4 part).
std::optional<IpAddr> parse_ip_address(std::string_view text);

enum class RuleAction : uint8_t { Proxy = 0, Direct = 1, Block = 2 };

// "Proxy", "Direct" or "Block".
const char* rule_action_name(RuleAction action);

// The IP protocol number; Other stands for every number outside the four.
enum class IpProtocol : uint8_t { Icmp = 1, Tcp = 6, Udp = 17, Icmpv6 = 58, Other = 255 };

IpProtocol ip_protocol_from_number(uint8_t number);
const char* ip_protocol_name(IpProtocol protocol);

// What parse_packet reads of a packet. Ports are present only for TCP and UDP packets that
// carry their transport header.
struct PacketInfo {
    IpProtocol protocol = IpProtocol::Other;
    IpAddr source;
    IpAddr destination;
    std::optional<uint16_t> source_port;
    std::optional<uint16_t> destination_port;
};

// Reads the IP header fields the matchers test. Fails with InvalidPacket.
VpnResult<PacketInfo> parse_packet(std::span<const uint8_t> packet);

// An owned value behind a pointer that copies deeply, for a matcher that holds a matcher.
template <class T>
class Boxed {
public:
    explicit Boxed(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& o) {
        p_ = std::make_unique<T>(*o.p_);
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

struct RuleMatch {
    struct All {};
    struct IpAddress {
        IpAddr address;
    };
    struct IpRange {
        IpAddr network;
        uint8_t prefix_len = 0;
    };
    struct Port {
        uint16_t port = 0;
    };
    struct PortRange {
        uint16_t start = 0;
        uint16_t end = 0;
    };
    struct Protocol {
        IpProtocol protocol = IpProtocol::Other;
    };
    struct Domain {
        std::string domain;
    };
    struct And {
        std::vector<RuleMatch> rules;
    };
    struct Or {
        std::vector<RuleMatch> rules;
    };
    struct Not {
        Boxed<RuleMatch> rule;
    };
    using Value = std::variant<All, IpAddress, IpRange, Port, PortRange, Protocol, Domain, And, Or, Not>;

    Value value;

    // Tests the packet's destination and protocol; the source is never tested.
    bool matches(const PacketInfo& packet) const;
    // InvalidConfig for an impossible prefix, an inverted port range, an empty domain or an
    // empty compound; compounds are checked element by element.
    VpnResult<void> validate() const;
};

struct RoutingRule {
    RuleMatch matcher;
    RuleAction action = RuleAction::Proxy;
    std::string description;  // used only in a log message
    uint32_t priority = 0;    // carried with the configuration; rules apply in list order
    bool enabled = true;
};

}  // namespace zelk::engine
