/*
 * Checks the exact bytes build_request_header writes for a domain destination, the type-prefixed
 * encodings encode_address gives for IPv4 and IPv6, and the line layout and truncation of
 * hex_dump_text.
 */
#include "engine/src/vless/request_header.h"

#include <gtest/gtest.h>

#include "common/encoding/encoding.h"

namespace zelk::engine::vless {
namespace {

std::string hex(const Bytes& b) { return encoding::hexEncode(b); }

TEST(VlessRequestHeader, Layout) {
    VlessRequest r;
    for (uint8_t i = 0; i < 16; ++i) r.user_id[i] = static_cast<uint8_t>(0xa0 + i);
    r.port = 443;
    r.destination.value = std::string("example.com");
    const Bytes header = build_request_header(r);
    // The 23 fixed bytes are: version 00, the 16 user-id bytes, 00, 01, port 443 big-endian as
    // 01bb, address type 02, and the length byte 0b. The 11 domain bytes follow them.
    ASSERT_EQ(header.size(), 23u + 11u);
    EXPECT_EQ(hex(header),
              "00a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
              "00"
              "01"
              "01bb"
              "02"
              "0b" +
                  encoding::hexEncode(encoding::bytesOf("example.com")));

    VlessAddress v4{std::array<uint8_t, 4>{10, 0, 0, 1}};
    EXPECT_EQ(hex(encode_address(v4)), "010a000001");
    // Only four bytes are given, so the other twelve of the array are zero and type 03 is followed
    // by all 16 bytes.
    VlessAddress v6{std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8}};
    EXPECT_EQ(hex(encode_address(v6)), "0320010db8000000000000000000000000");
}

TEST(VlessRequestHeader, HexDump) {
    Bytes data(37);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
    const std::string dump = hex_dump_text(data, 64);
    EXPECT_EQ(dump.substr(0, 14), "    0000: 41 4");
    // The third line holds 5 bytes and 33 blanks of padding before " |".
    const auto third = dump.substr(dump.find("    0020: "));
    // Lines hold 16 bytes at offsets 0000, 0010 and 0020, so 37 bytes leave 5 for the third line.
    // Each of the 11 missing bytes leaves a 3-character slot blank: 11 × 3 = 33.
    EXPECT_EQ(third, "    0020: 47 48 49 4a 4b " + std::string(33, ' ') + " |GHIJK|\n");

    const std::string cut = hex_dump_text(Bytes(100, 0), 64);
    EXPECT_NE(cut.find("    0030: "), std::string::npos);
    EXPECT_EQ(cut.find("    0040: "), std::string::npos);
    // With a limit of 64, the 100 bytes show as four lines (0000 to 0030), and the remaining 100 −
    // 64 = 36 are only counted.
    EXPECT_EQ(cut.substr(cut.rfind("    ...")), "    ... (36 more bytes)\n");
}

}  // namespace
}  // namespace zelk::engine::vless
