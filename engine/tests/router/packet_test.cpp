#include <gtest/gtest.h>

#include "engine/src/router/rules.h"
#include "engine/tests/router/packets.h"

namespace zelk::engine {
namespace {

using testing::build;
using testing::Ipv4Packet;
using testing::Ipv6Packet;

TEST(ParsePacketTest, ReadsIpv4Headers) {
    struct Case {
        const char* name;
        Ipv4Packet packet;
        IpProtocol protocol;
        bool ports;
    };
    const Case cases[] = {
        {"udp", {}, IpProtocol::Udp, true},
        {"tcp with options", {.protocol = 6, .options_words = 3}, IpProtocol::Tcp, true},
        {"icmp", {.protocol = 1}, IpProtocol::Icmp, false},
        {"gre", {.protocol = 47}, IpProtocol::Other, false},
        {"icmpv6 number", {.protocol = 58}, IpProtocol::Icmpv6, false},
        {"ports cut short", {.payload = 3}, IpProtocol::Udp, false},
        {"exactly the ports", {.payload = 4}, IpProtocol::Udp, true},
        {"first fragment", {.more_fragments = true}, IpProtocol::Udp, true},
        // A later fragment's payload is the middle of the datagram, not a transport header.
        {"later fragment", {.fragment_offset = 185}, IpProtocol::Udp, false},
        {"last fragment", {.protocol = 6, .fragment_offset = 1, .more_fragments = false}, IpProtocol::Tcp, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = parse_packet(build(c.packet));
        ASSERT_TRUE(info.ok()) << info.error().message();
        EXPECT_EQ(info->protocol, c.protocol);
        EXPECT_EQ(info->source.to_string(), c.packet.source);
        EXPECT_EQ(info->destination.to_string(), c.packet.destination);
        if (c.ports) {
            EXPECT_EQ(info->source_port, c.packet.source_port);
            EXPECT_EQ(info->destination_port, c.packet.destination_port);
        } else {
            EXPECT_FALSE(info->source_port);
            EXPECT_FALSE(info->destination_port);
        }
    }
}

TEST(ParsePacketTest, ReadsIpv6Headers) {
    auto tcp = parse_packet(build(Ipv6Packet{}));
    ASSERT_TRUE(tcp.ok());
    EXPECT_EQ(tcp->protocol, IpProtocol::Tcp);
    EXPECT_EQ(tcp->source.to_string(), "fd00::2");
    EXPECT_EQ(tcp->destination.to_string(), "2001:db8::1");
    EXPECT_EQ(tcp->destination_port, 443);

    auto bare = parse_packet(build(Ipv6Packet{.payload = 0}));  // 40 bytes: no room for ports
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->protocol, IpProtocol::Tcp);
    EXPECT_FALSE(bare->source_port);

    // Extension headers are not followed.
    auto hop = parse_packet(build(Ipv6Packet{.next_header = 0}));
    ASSERT_TRUE(hop.ok());
    EXPECT_EQ(hop->protocol, IpProtocol::Other);
    EXPECT_FALSE(hop->destination_port);
}

TEST(ParsePacketTest, RefusesShortAndUnknownPackets) {
    struct Case {
        std::vector<uint8_t> packet;
        const char* text;
    };
    std::vector<uint8_t> ihl24(20, 0);
    ihl24[0] = 0x46;
    std::vector<uint8_t> v4_19(19, 0);
    v4_19[0] = 0x45;
    std::vector<uint8_t> v6_39(39, 0);
    v6_39[0] = 0x60;
    const Case cases[] = {
        {{}, "Empty packet"},
        {v4_19, "IPv4 header too short"},
        {ihl24, "IPv4 packet too short"},
        {v6_39, "IPv6 header too short"},
        {{0x50}, "Invalid IP version: 5"},
        {{0xF0, 0, 0}, "Invalid IP version: 15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto info = parse_packet(c.packet);
        ASSERT_FALSE(info.ok());
        EXPECT_EQ(info.error().kind(), ErrorKind::InvalidPacket);
        EXPECT_EQ(info.error().text(), c.text);
    }
}

TEST(ParsePacketTest, AcceptsAHeaderLengthBelowTwenty) {
    std::vector<uint8_t> p = build(Ipv4Packet{.payload = 0});
    p[0] = 0x41;  // 4 bytes of header: the "ports" come from inside the fixed header
    auto info = parse_packet(p);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->destination.to_string(), "8.8.8.8");
    EXPECT_TRUE(info->destination_port);
}

}  // namespace
}  // namespace zelk::engine
