#pragma once
// The fuzzer's input read front to back by the harnesses' step languages: a read past the end
// gives zeros (or fewer bytes), so every input is a complete program.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zelk::engine::fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : rest_(data, size) {}
    bool empty() const { return rest_.empty(); }
    uint8_t u8() {
        if (rest_.empty()) return 0;
        const uint8_t v = rest_[0];
        rest_ = rest_.subspan(1);
        return v;
    }
    // Big-endian.
    uint16_t u16() {
        const uint8_t high = u8();
        return static_cast<uint16_t>((high << 8) | u8());
    }
    std::span<const uint8_t> bytes(size_t n) {
        n = std::min(n, rest_.size());
        const auto v = rest_.first(n);
        rest_ = rest_.subspan(n);
        return v;
    }

private:
    std::span<const uint8_t> rest_;
};

}  // namespace zelk::engine::fuzz
