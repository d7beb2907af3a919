#include "winsim/ipv4.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

namespace zelk::winsim {

std::optional<uint32_t> parseIPv4(std::string_view text) {
    uint32_t out = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        const size_t start = i;
        uint32_t v = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            v = v * 10 + static_cast<uint32_t>(text[i] - '0');
            if (v > 255 || i - start >= 3) return std::nullopt;
            ++i;
        }
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        out = (out << 8) | v;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

std::string formatIPv4(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
           std::to_string(a & 255);
}

bool isValidMask(uint32_t mask) {
    const uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

bool isIPv6Literal(std::string_view text) { return parseIPv6(text).has_value(); }

std::optional<IPv6> parseIPv6(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    in6_addr a{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), &a) != 1) return std::nullopt;
    IPv6 out;
    std::copy(std::begin(a.s6_addr), std::end(a.s6_addr), out.begin());
    return out;
}

std::string formatIPv6(const IPv6& addr) {
    in6_addr a{};
    std::copy(addr.begin(), addr.end(), std::begin(a.s6_addr));
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
    return buf;
}

}  // namespace zelk::winsim
