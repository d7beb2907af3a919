#include "engine/bench/pattern.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zelk::engine::bench {

Pattern::Pattern() : bytes_(kPeriod) {
    uint32_t state = 0x2545f491;  // xorshift32
    for (size_t block = 0; block < kBlocks; ++block) {
        uint8_t* b = bytes_.data() + block * kBlock;
        b[0] = 0x45;  // IPv4, 20-byte header
        b[1] = 0;
        b[2] = static_cast<uint8_t>(kBlock >> 8);
        b[3] = static_cast<uint8_t>(kBlock & 0xff);
        for (size_t i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(block) >> (8 * i));
        for (size_t i = 12; i < kBlock; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            b[i] = static_cast<uint8_t>(state);
        }
    }
}

const Pattern& Pattern::get() {
    static const Pattern pattern;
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
        const size_t from = static_cast<size_t>((offset + done) % kPeriod);
        const size_t n = std::min(data.size() - done, kPeriod - from);
        if (std::memcmp(data.data() + done, bytes_.data() + from, n) != 0) {
            const auto got = std::mismatch(data.begin() + static_cast<std::ptrdiff_t>(done),
                                           data.begin() + static_cast<std::ptrdiff_t>(done + n),
                                           bytes_.begin() + static_cast<std::ptrdiff_t>(from))
                                 .first;
            return offset + static_cast<uint64_t>(got - data.begin());
        }
        done += n;
    }
    return std::nullopt;
}

}  // namespace zelk::engine::bench
