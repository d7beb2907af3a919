#include "core/profile/share_link.h"

#include "common/base/strings.h"

namespace zelk::profile {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 §3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s[0])) return false;
    for (char c : s) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// Cuts s at the first sep: s keeps what is before, the result is what follows.
std::string_view cutAt(std::string_view& s, char sep, bool& found) {
    const size_t pos = s.find(sep);
    found = pos != std::string_view::npos;
    if (!found) return {};
    std::string_view after = s.substr(pos + 1);
    s = s.substr(0, pos);
    return after;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusAsBlank) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            const int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
            const int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusAsBlank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> parseQuery(std::string_view rawQuery) {
    std::map<std::string, std::string> values;
    for (const std::string& pair : split(rawQuery, "&")) {
        if (pair.empty()) continue;
        std::string_view key = pair;
        bool hasValue = false;
        const std::string_view value = cutAt(key, '=', hasValue);
        auto k = percentDecode(key, true);
        auto v = percentDecode(value, true);
        if (!k || !v) continue;
        values.emplace(std::move(*k), std::move(*v));  // emplace keeps the first value
    }
    return values;
}

Result<LinkParts> splitLink(std::string_view link) {
    for (char c : link) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return Error("invalid link: control character");
    }
    LinkParts parts;
    std::string_view rest = link;
    bool found = false;
    const std::string_view rawFragment = cutAt(rest, '#', found);

    // A text without a valid scheme before its first colon has no scheme at all.
    if (const size_t colon = rest.find(':'); colon != std::string_view::npos && validScheme(rest.substr(0, colon))) {
        parts.scheme = toLowerAscii(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }
    parts.rawQuery = std::string(cutAt(rest, '?', found));

    if (startsWith(rest, "//")) {
        std::string_view authority = rest.substr(2);
        authority = authority.substr(0, authority.find('/'));
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            userinfo = userinfo.substr(0, userinfo.find(':'));  // the password part is ignored
            auto user = percentDecode(userinfo, false);
            if (!user) return Error("invalid link: bad percent-escape in the user id");
            parts.hasUser = true;
            parts.user = std::move(*user);
            authority = authority.substr(at + 1);
        }
        parts.hostport = std::string(authority);
    }

    auto fragment = percentDecode(rawFragment, false);
    if (!fragment) return Error("invalid link: bad percent-escape in the name");
    parts.fragment = std::move(*fragment);
    return parts;
}

}  // namespace zelk::profile
