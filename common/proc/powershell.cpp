#include "common/proc/powershell.h"

#include "common/base/strings.h"

namespace zelk::proc {
namespace {

// Length of the UTF-8 sequence of one of U+2018..U+201B at s[i], else 0.
size_t typographicQuoteAt(std::string_view s, size_t i) {
    if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const auto b = static_cast<unsigned char>(s[i + 2]);
        if (b >= 0x98 && b <= 0x9B) return 3;
    }
    return 0;
}

// U+0080..U+009F encode as C2 80..C2 9F.
bool isC1ControlAt(std::string_view s, size_t i) {
    return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

}  // namespace

Result<std::string> psEscapeSingleQuoted(std::string_view value) {
    if (!isValidUtf8(value)) return Error("value is not valid UTF-8");
    std::string out;
    out.reserve(value.size() + 2);
    for (size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F || isC1ControlAt(value, i)) {
            return Error("value holds a control character");
        }
        if (c == '\'') {
            out += "''";
            ++i;
            continue;
        }
        if (const size_t n = typographicQuoteAt(value, i)) {
            out.append(value.substr(i, n));
            out.append(value.substr(i, n));
            i += n;
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

Result<std::string> psQuote(std::string_view value) {
    auto inner = psEscapeSingleQuoted(value);
    if (!inner) return inner.error();
    return "'" + *inner + "'";
}

std::string psLikeLiteral(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '`') out += '`';
        out += c;
    }
    return out;
}

Result<std::string> formatPSArray(const std::vector<std::string>& values) {
    std::string out = "@(";
    bool first = true;
    for (const auto& v : values) {
        const std::string_view t = trimSpace(v);
        if (t.empty()) continue;
        auto q = psQuote(t);
        if (!q) return q.error();
        if (!first) out += ',';
        out += *q;
        first = false;
    }
    out += ')';
    return out;
}

}  // namespace zelk::proc
