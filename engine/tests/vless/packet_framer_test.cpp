// The framer that cuts the server's byte stream into IP packets: the response header first,
// then packets by their IP length fields, however the reads cut the stream.

#include "engine/src/vless/packet_framer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::engine::vless {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ipv4(size_t length) {
    Bytes p(length, 0x11);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    return p;
}

Bytes ipv6(size_t payload) {
    Bytes p(40 + payload, 0x22);
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>(payload >> 8);
    p[5] = static_cast<uint8_t>(payload);
    return p;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds stream in pieces of piece bytes and frames after each: the packet lengths, then
// "error: ..." when framing failed.
std::vector<std::string> frame(const Bytes& stream, size_t piece, bool views) {
    PacketFramer framer;
    std::vector<std::string> out;
    for (size_t at = 0; at < stream.size(); at += piece) {
        framer.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
        for (;;) {
            std::optional<size_t> length;
            std::optional<std::string> error;
            if (views) {
                auto v = framer.next_view();
                if (!v) error = v.error().message();
                else if (*v) length = (*v)->size();
            } else {
                auto p = framer.next_packet();
                if (!p) error = p.error().message();
                else if (*p) length = (*p)->size();
            }
            if (error) {
                out.push_back("error: " + *error);
                return out;
            }
            if (!length) break;
            out.push_back(std::to_string(*length));
        }
    }
    return out;
}

TEST(PacketFramer, CutsTheStreamByIpLengths) {
    const Bytes header = {0, 0}, header_with_addons = {0, 3, 9, 9, 9};
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"IPv4 and IPv6 back to back",
         concat({header, ipv4(20), ipv6(0), ipv4(1500), ipv6(1460), ipv4(65535)}),
         {"20", "40", "1500", "1500", "65535"}},
        {"addons in the response header are skipped", concat({header_with_addons, ipv4(60)}), {"60"}},
        {"a packet after a bad one is never reached",
         concat({header, ipv4(60), Bytes{0x50, 0, 0, 0}, ipv4(60)}),
         {"60", "error: Stream does not hold an IP packet (version 5)"}},
        {"IPv4 length under the header's",
         concat({header, Bytes{0x45, 0, 0, 19}}),
         {"error: Invalid IPv4 packet length 19"}},
        {"unknown response version", concat({Bytes{1, 0}, ipv4(20)}), {"error: Unexpected VLESS response version 1"}},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, size_t{1 << 20}}) {
            for (bool views : {false, true}) {
                EXPECT_EQ(frame(c.stream, piece, views), c.expected) << c.name << ", pieces of " << piece;
            }
        }
    }
}

// Views point at the bytes as they were read; the framer moves them only when it reads again.
TEST(PacketFramer, ViewsHoldTheBytesUntilTheNextRead) {
    PacketFramer framer;
    Bytes a = ipv4(100), b = ipv4(200);
    b[10] = 0x77;
    framer.feed(concat({Bytes{0, 0}, a, b, Bytes{0x45}}));
    auto first = framer.next_view();
    auto second = framer.next_view();
    ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
    EXPECT_EQ(Bytes((*first)->begin(), (*first)->end()), a);
    EXPECT_EQ(Bytes((*second)->begin(), (*second)->end()), b);
    EXPECT_FALSE(*framer.next_view());  // one byte of the next packet only
}

}  // namespace
}  // namespace zelk::engine::vless
