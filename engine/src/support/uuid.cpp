#include "engine/src/support/uuid.h"

#include <algorithm>

#include "common/base/strings.h"

namespace zelk::engine {
namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A single byte shown as a character literal in single quotes. The decoder looks at bytes, so
// a byte above 0x7F stands for the Latin-1 character of that value; quotes, backslashes and
// control characters are escaped.
std::string quoted_char(unsigned char b) {
    std::string out = "'";
    switch (b) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    default:
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0) || b == 0xAD) {
            static const char* hex = "0123456789abcdef";
            out += "\\u{";
            if (b >= 0x10) out += hex[b >> 4];
            out += hex[b & 0xF];
            out += "}";
        } else {
            append_utf8(out, b);
        }
    }
    out += "'";
    return out;
}

}  // namespace

VpnResult<Uuid> parse_uuid(std::string_view text) {
    std::string digits;
    for (char c : trimSpace(text)) {
        if (c != '-') digits += c;
    }
    if (digits.size() != 32) {
        return VpnError(ErrorKind::InvalidConfig,
                        "Invalid UUID length: expected 32 hex characters, got " + std::to_string(digits.size()));
    }
    Uuid id{};
    for (size_t i = 0; i < digits.size(); ++i) {
        const auto c = static_cast<unsigned char>(digits[i]);
        const int v = hex_value(c);
        if (v < 0) {
            return VpnError(ErrorKind::InvalidConfig,
                            "Invalid UUID hex: Invalid character " + quoted_char(c) + " at position " + std::to_string(i));
        }
        id[i / 2] = static_cast<uint8_t>(i % 2 == 0 ? v << 4 : id[i / 2] | v);
    }
    if (auto valid = validate_uuid(id); !valid) return std::move(valid).error();
    return id;
}

VpnResult<void> validate_uuid(const Uuid& id) {
    if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0x00; })) {
        return VpnError(ErrorKind::InvalidConfig, "UUID cannot be all zeros");
    }
    if (std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0xFF; })) {
        return VpnError(ErrorKind::InvalidConfig, "UUID cannot be all 0xFF");
    }
    return {};
}

std::string uuid_to_string(const Uuid& id) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xF];
    }
    return out;
}

}  // namespace zelk::engine
