#pragma once
// Byte helpers for the TLS code: a reader that checks the remaining length before every field,
// big-endian appends for the writer side, and the hex form bytes take in messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"

namespace zelk::engine::reality {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline void put_u8(Bytes& out, uint8_t v) { out.push_back(v); }
inline void put_u16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void put_u24(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
inline void put_bytes(Bytes& out, ByteView v) { out.insert(out.end(), v.begin(), v.end()); }

// A byte as two and a 16-bit value as four lower-case hex digits ("0x" is the caller's).
inline std::string hex2(uint8_t v) { return encoding::hexEncode(ByteView(&v, 1)); }
inline std::string hex4(uint16_t v) {
    const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return encoding::hexEncode(be);
}

inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_u24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Reads fields front to back; every read fails (returns false) rather than run past the end,
// and a failed read leaves the reader where it was.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    size_t remaining() const { return data_.size() - pos_; }
    bool empty() const { return remaining() == 0; }
    ByteView rest() const { return data_.subspan(pos_); }

    bool u8(uint8_t& v) {
        if (remaining() < 1) return false;
        v = data_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (remaining() < 2) return false;
        v = get_u16(&data_[pos_]);
        pos_ += 2;
        return true;
    }
    bool u24(uint32_t& v) {
        if (remaining() < 3) return false;
        v = get_u24(&data_[pos_]);
        pos_ += 3;
        return true;
    }
    bool bytes(size_t n, ByteView& v) {
        if (remaining() < n) return false;
        v = data_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    // A vector with a length prefix of 1, 2 or 3 bytes.
    bool vec8(ByteView& v) { return prefixed(1, v); }
    bool vec16(ByteView& v) { return prefixed(2, v); }
    bool vec24(ByteView& v) { return prefixed(3, v); }

private:
    bool prefixed(int width, ByteView& v) {
        const size_t start = pos_;
        uint32_t n = 0;
        bool ok = false;
        if (width == 1) {
            uint8_t b = 0;
            ok = u8(b);
            n = b;
        } else if (width == 2) {
            uint16_t w = 0;
            ok = u16(w);
            n = w;
        } else {
            ok = u24(n);
        }
        if (!ok || !bytes(n, v)) {
            pos_ = start;
            return false;
        }
        return true;
    }

    ByteView data_;
    size_t pos_ = 0;
};

}  // namespace zelk::engine::reality
