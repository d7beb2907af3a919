#pragma once
// The VLESS request header as the bench's far ends read it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace zelk::engine::bench {

// Length of the VLESS request header at the front of p: 0 while incomplete, -1 when it is none
// (or, with user given, not one for that user).
inline long request_header_length(const uint8_t* p, size_t n, const std::array<uint8_t, 16>* user = nullptr) {
    if (n < 18) return 0;
    if (p[0] != 0 || (user != nullptr && !std::equal(user->begin(), user->end(), p + 1))) return -1;
    size_t at = 18 + p[17];  // addons
    if (n < at + 4) return 0;
    at += 3;  // command, port
    switch (p[at++]) {
    case 1: at += 4; break;
    case 2:
        if (n < at + 1) return 0;
        at += 1 + p[at];
        break;
    case 3: at += 16; break;
    default: return -1;
    }
    return n < at ? 0 : static_cast<long>(at);
}

}  // namespace zelk::engine::bench
