#include "engine/src/support/utf8.h"

#include <cstdint>

namespace zelk::engine {

std::optional<std::string> utf8_error(std::string_view text) {
    const size_t n = text.size();
    auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
    for (size_t i = 0; i < n;) {
        const uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must lie in (Unicode table 3-7),
        // which rules out overlong forms, surrogates and values above U+10FFFF.
        size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        const std::string from = " from index " + std::to_string(i);
        if (len == 0) return "invalid utf-8 sequence of 1 bytes" + from;
        for (size_t k = 1; k < len; ++k) {
            if (i + k >= n) return "incomplete utf-8 byte sequence" + from;
            const uint8_t b = byte(i + k);
            const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes" + from;
        }
        i += len;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto fault = utf8_error(text);
        if (!fault) {
            out += text;
            break;
        }
        // The fault names where the bad sequence begins and how many bytes of it were valid.
        const size_t at = std::stoul(fault->substr(fault->rfind(' ') + 1));
        size_t skip = 1;
        if (fault->rfind("invalid utf-8 sequence of ", 0) == 0) skip = std::stoul(fault->substr(26));
        else skip = text.size() - at;  // cut short by the end of the text
        out += text.substr(0, at);
        out += "\xEF\xBF\xBD";
        text.remove_prefix(at + (skip == 0 ? 1 : skip));
    }
    return out;
}

}  // namespace zelk::engine
