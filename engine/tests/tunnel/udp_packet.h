#pragma once
// The IPv4 UDP packet the TUN tests and benches send: 10.0.0.2:5000 to 10.99.0.1:7, its payload
// filled with one byte. Checksums are zero (the packet never leaves the process).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace zelk::engine::testing {

// `length`: the whole packet, headers included (at least 28).
inline std::vector<uint8_t> udp_packet(size_t length, uint8_t fill) {
    std::vector<uint8_t> p(length, fill);
    const size_t udp = length - 20;
    // One line per header part.
    // clang-format off
    const uint8_t header[28] = {
        0x45, 0, uint8_t(length >> 8), uint8_t(length), 0, 0, 0, 0, 64, 17, 0, 0,  // IPv4, TTL 64, UDP
        10, 0, 0, 2, 10, 99, 0, 1,                                                 // from, to
        0x13, 0x88, 0, 7, uint8_t(udp >> 8), uint8_t(udp), 0, 0,                   // ports 5000 to 7
    };
    // clang-format on
    std::copy(std::begin(header), std::end(header), p.begin());
    return p;
}

}  // namespace zelk::engine::testing
