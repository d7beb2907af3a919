#pragma once
// Hand-built IP packets for the router tests.

#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace zelk::engine::testing {

struct Ipv4Packet {
    uint8_t protocol = 17;
    const char* source = "10.0.0.2";
    const char* destination = "8.8.8.8";
    uint16_t source_port = 40000;
    uint16_t destination_port = 53;
    uint16_t fragment_offset = 0;  // in 8-byte units
    bool more_fragments = false;
    uint8_t options_words = 0;  // 4-byte words of options after the fixed header
    size_t payload = 8;         // bytes after the header, the ports first
};

inline void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
    p[at] = static_cast<uint8_t>(v >> 8);
    p[at + 1] = static_cast<uint8_t>(v);
}

inline std::vector<uint8_t> build(const Ipv4Packet& s) {
    const size_t header = 20 + 4 * size_t{s.options_words};
    std::vector<uint8_t> p(header + s.payload, 0);
    p[0] = static_cast<uint8_t>(0x40 | (header / 4));
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 6, static_cast<uint16_t>((s.more_fragments ? 0x2000 : 0) | s.fragment_offset));
    p[8] = 64;
    p[9] = s.protocol;
    const auto src = boost::asio::ip::make_address_v4(s.source).to_bytes();
    const auto dst = boost::asio::ip::make_address_v4(s.destination).to_bytes();
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    if (s.payload >= 4) {
        put16(p, header, s.source_port);
        put16(p, header + 2, s.destination_port);
    }
    return p;
}

struct Ipv6Packet {
    uint8_t next_header = 6;
    const char* source = "fd00::2";
    const char* destination = "2001:db8::1";
    uint16_t source_port = 40000;
    uint16_t destination_port = 443;
    size_t payload = 20;
};

inline std::vector<uint8_t> build(const Ipv6Packet& s) {
    std::vector<uint8_t> p(40 + s.payload, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint16_t>(s.payload));
    p[6] = s.next_header;
    p[7] = 64;
    const auto src = boost::asio::ip::make_address_v6(s.source).to_bytes();
    const auto dst = boost::asio::ip::make_address_v6(s.destination).to_bytes();
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    if (s.payload >= 4) {
        put16(p, 40, s.source_port);
        put16(p, 42, s.destination_port);
    }
    return p;
}

}  // namespace zelk::engine::testing
