#include "common/base/duration.h"

#include <cstdint>

namespace zelk {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped, into the tail of buf.
// Returns the new start position and leaves v divided by 10^prec.
size_t writeFraction(char* buf, size_t w, uint64_t& v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        const auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t writeInt(char* buf, size_t w, uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return w;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
    char buf[40];
    size_t w = sizeof buf;
    const int64_t ns = d.count();
    const bool neg = ns < 0;
    uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);

    if (u < 1'000'000'000ULL) {
        if (u == 0) return "0s";
        int prec = 0;
        buf[--w] = 's';
        --w;
        if (u < 1000ULL) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < 1'000'000ULL) {
            prec = 3;
            // "µ" is two bytes in UTF-8.
            --w;
            buf[w] = '\xC2';
            buf[w + 1] = '\xB5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = writeFraction(buf, w, u, prec);
        w = writeInt(buf, w, u);
    } else {
        buf[--w] = 's';
        w = writeFraction(buf, w, u, 9);
        w = writeInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            w = writeInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                w = writeInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

}  // namespace zelk
