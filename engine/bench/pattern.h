#pragma once
// The bytes every client of the bench sends and its receiving ends check: per connection one
// stream of 1500-byte blocks, each shaped as an IPv4 packet of that length (so the VLESS client
// sends one block per packet), holding its place in the stream and a fixed pseudo-random
// filling. A lost, repeated, reordered or altered byte makes the stream differ. The stream
// repeats after kPeriod bytes, a whole number of blocks and of 64 KiB writes, so that a sender
// hands out slices of one prepared buffer and the bench measures no pattern making.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::engine::bench {

class Pattern {
public:
    static constexpr size_t kBlock = 1500;
    static constexpr size_t kBlocks = 16384;
    static constexpr size_t kPeriod = kBlock * kBlocks;  // 375 writes of 64 KiB

    static const Pattern& get();

    // n bytes of the stream from offset on; the slice may not cross the end of the period
    // (offset % kPeriod + n <= kPeriod), which block- and 64 KiB-aligned slices never do.
    std::span<const uint8_t> at(uint64_t offset, size_t n) const;
    // The stream offset of the first byte of data, taken as the stream from offset on, that
    // differs from it; nothing when all of it matches.
    std::optional<uint64_t> first_difference(uint64_t offset, std::span<const uint8_t> data) const;

private:
    Pattern();
    std::vector<uint8_t> bytes_;
};

}  // namespace zelk::engine::bench
