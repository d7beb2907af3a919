/*
 * Builds each shape's period once: kBlocks blocks of kBlock bytes, each with a header, its block
 * number in 8 little-endian bytes at place_at_, and a filling from one xorshift32 state that runs
 * on across all blocks. at hands out slices of that buffer, first_difference and block_of compare
 * received bytes against it, and StreamCheck keeps an offset so that successive feeds are checked
 * as one stream.
 */
#include "engine/bench/pattern.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelk::engine::bench {
namespace {

constexpr size_t kPlaceSize = 8;

// The IPv4 and UDP headers of the udp() shape: 10.0.0.2:5000 to 10.99.0.1:7, checksums zero.
void udp_header(uint8_t* b, size_t length) {
    // The UDP length excludes the 20-byte IPv4 header: a 1500-byte block gives 1480.
    const size_t udp = length - 20;
    // One line per header part.
    // clang-format off
    const uint8_t header[28] = {
        0x45, 0, uint8_t(length >> 8), uint8_t(length), 0, 0, 0, 0, 64, 17, 0, 0,  // IPv4, TTL 64, UDP
        10, 0, 0, 2, 10, 99, 0, 1,                                                 // from, to
        0x13, 0x88, 0, 7, uint8_t(udp >> 8), uint8_t(udp), 0, 0,                   // ports 5000 to 7
    };
    // clang-format on
    std::memcpy(b, header, sizeof header);
}

}  // namespace

// Stream blocks keep their number at byte 4, right after the IPv4 length; UDP blocks keep it at
// byte 28, just past both headers.
Pattern::Pattern(Shape shape) : place_at_(shape == Shape::Stream ? 4 : 28), bytes_(kPeriod) {
    uint32_t state = 0x2545f491;  // xorshift32
    for (size_t block = 0; block < kBlocks; ++block) {
        uint8_t* b = bytes_.data() + block * kBlock;
        if (shape == Shape::Stream) {
            b[0] = 0x45;  // IPv4, 20-byte header
            b[1] = 0;
            b[2] = static_cast<uint8_t>(kBlock >> 8);
            b[3] = static_cast<uint8_t>(kBlock & 0xff);
        } else {
            udp_header(b, kBlock);
        }
        // Block 3 writes 03 00 00 00 00 00 00 00, least significant byte first.
        for (size_t i = 0; i < kPlaceSize; ++i) b[place_at_ + i] = static_cast<uint8_t>(uint64_t{block} >> (8 * i));
        for (size_t i = place_at_ + kPlaceSize; i < kBlock; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b[i] = static_cast<uint8_t>(state);
        }
    }
}

const Pattern& Pattern::get() {
    static const Pattern pattern(Shape::Stream);
    return pattern;
}

const Pattern& Pattern::udp() {
    static const Pattern pattern(Shape::Udp);
    return pattern;
}

std::span<const uint8_t> Pattern::at(uint64_t offset, size_t n) const {
    const size_t from = static_cast<size_t>(offset % kPeriod);
    if (from + n > kPeriod) throw std::logic_error("pattern slice crosses the period");
    return {bytes_.data() + from, n};
}

std::optional<uint64_t> Pattern::first_difference(uint64_t offset, std::span<const uint8_t> data) const {
    size_t done = 0;
    while (done < data.size()) {
        // Each compare stops at the period's end and goes on from the buffer's start, so data may
        // span the wrap: from = kPeriod - 100 with 300 bytes compares 100, then 200.
        const size_t from = static_cast<size_t>((offset + done) % kPeriod);
        const size_t n = std::min(data.size() - done, kPeriod - from);
        if (std::memcmp(data.data() + done, bytes_.data() + from, n) != 0) {
            const auto got = std::mismatch(data.begin() + static_cast<std::ptrdiff_t>(done),
                                           data.begin() + static_cast<std::ptrdiff_t>(done + n),
                                           bytes_.begin() + static_cast<std::ptrdiff_t>(from))
                                 .first;
            // got points into data, so got - data.begin() is the index within data, added to the
            // stream offset.
            return offset + static_cast<uint64_t>(got - data.begin());
        }
        done += n;
    }
    return std::nullopt;
}

std::optional<uint64_t> Pattern::block_of(std::span<const uint8_t> data) const {
    if (data.size() < place_at_ + kPlaceSize || data.size() > kBlock) return std::nullopt;
    uint64_t place = 0;
    for (size_t i = 0; i < kPlaceSize; ++i) place |= uint64_t{data[place_at_ + i]} << (8 * i);
    if (place >= kBlocks) return std::nullopt;
    // Data shorter than kBlock matches when those bytes agree, so a cut datagram still names its
    // block.
    if (std::memcmp(data.data(), bytes_.data() + place * kBlock, data.size()) != 0) return std::nullopt;
    return place;
}

bool StreamCheck::feed(std::span<const uint8_t> data) {
    // After a fault, every later feed is refused unchecked, and offset_ stays where the faulty
    // feed began.
    if (!fault_.empty()) return false;
    if (const auto differs = pattern_.first_difference(offset_, data)) {
        fault_ = "byte " + std::to_string(*differs) + " of the stream is not the pattern's";
        return false;
    }
    offset_ += data.size();
    return true;
}

}  // namespace zelk::engine::bench
