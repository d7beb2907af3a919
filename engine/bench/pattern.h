#pragma once
// The bytes every client of the benches sends and their receiving ends check: per connection one
// stream of 1500-byte blocks, each shaped as an IPv4 packet of that length (so the VLESS client
// sends one block per packet), holding its place in the stream and a fixed pseudo-random
// filling. A lost, repeated, reordered or altered byte makes the stream differ. The stream
// repeats after kPeriod bytes, a whole number of blocks and of 64 KiB writes, so that a sender
// hands out slices of one prepared buffer and the bench measures no pattern making.
//
// Two shapes: get() for byte streams (the block's place sits in the IPv4 header's later fields),
// and udp() for packets that pass a router and a TUN device, each block a UDP datagram from the
// TUN adapter 10.0.0.2:5000 to the test host 10.99.0.1:7 with its place at the start of the
// UDP payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelk::engine::bench {

class Pattern {
public:
    static constexpr size_t kBlock = 1500;
    static constexpr size_t kBlocks = 16384;
    static constexpr size_t kPeriod = kBlock * kBlocks;  // 375 writes of 64 KiB

    static const Pattern& get();
    static const Pattern& udp();

    // n bytes of the stream from offset on; the slice may not cross the end of the period
    // (offset % kPeriod + n <= kPeriod), which block- and 64 KiB-aligned slices never do.
    std::span<const uint8_t> at(uint64_t offset, size_t n) const;
    // The stream offset of the first byte of data, taken as the stream from offset on, that
    // differs from it; nothing when all of it matches.
    std::optional<uint64_t> first_difference(uint64_t offset, std::span<const uint8_t> data) const;
    // Block i of the stream (its place in the period), cut to n bytes: a datagram or request the
    // benches send whole.
    std::span<const uint8_t> block(uint64_t i, size_t n = kBlock) const { return at(i % kBlocks * kBlock, n); }
    // The block that data is the start of, read from the place it names; nothing when data is
    // too short to name one or differs from that block's start anywhere.
    std::optional<uint64_t> block_of(std::span<const uint8_t> data) const;

private:
    enum class Shape { Stream, Udp };
    explicit Pattern(Shape shape);
    size_t place_at_;  // where in a block its number is kept
    std::vector<uint8_t> bytes_;
};

// One stream checked against a pattern as it arrives, from its first byte on.
class StreamCheck {
public:
    explicit StreamCheck(const Pattern& pattern = Pattern::get()) : pattern_(pattern) {}
    // False from the first byte that differs on; fault() then says where.
    bool feed(std::span<const uint8_t> data);
    uint64_t offset() const { return offset_; }
    const std::string& fault() const { return fault_; }

private:
    const Pattern& pattern_;
    uint64_t offset_ = 0;
    std::string fault_;
};

}  // namespace zelk::engine::bench
