#include "winsim/wildcard.h"

#include <string>
#include <vector>

namespace zelk::winsim {
namespace {

std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        if (i + len > s.size()) len = 1;
        char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

char32_t fold(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// One element of a compiled pattern.
struct Element {
    enum Kind { Literal, AnyOne, AnyRun, Set } kind;
    char32_t ch = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::vector<Element> compile(const std::u32string& p) {
    std::vector<Element> out;
    for (size_t i = 0; i < p.size(); ++i) {
        const char32_t c = p[i];
        if (c == '`' && i + 1 < p.size()) {
            out.push_back({Element::Literal, p[++i], {}});
        } else if (c == '*') {
            out.push_back({Element::AnyRun, 0, {}});
        } else if (c == '?') {
            out.push_back({Element::AnyOne, 0, {}});
        } else if (c == '[') {
            Element set{Element::Set, 0, {}};
            size_t j = i + 1;
            while (j < p.size() && p[j] != ']') {
                char32_t lo = p[j];
                if (lo == '`' && j + 1 < p.size()) lo = p[++j];
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    set.ranges.emplace_back(lo, p[j + 2]);
                    j += 3;
                } else {
                    set.ranges.emplace_back(lo, lo);
                    ++j;
                }
            }
            i = j;
            out.push_back(std::move(set));
        } else {
            out.push_back({Element::Literal, c, {}});
        }
    }
    return out;
}

bool matchOne(const Element& e, char32_t c) {
    switch (e.kind) {
    case Element::Literal: return fold(e.ch) == fold(c);
    case Element::AnyOne: return true;
    case Element::Set:
        for (const auto& [lo, hi] : e.ranges) {
            if ((fold(c) >= fold(lo) && fold(c) <= fold(hi)) || (c >= lo && c <= hi)) return true;
        }
        return false;
    case Element::AnyRun: return false;
    }
    return false;
}

}  // namespace

bool wildcardMatch(std::string_view pattern, std::string_view text) {
    const auto elems = compile(decode(pattern));
    const std::u32string t = decode(text);
    // reach[j]: the first i elements can match the first j characters.
    std::vector<char> reach(t.size() + 1, 0);
    reach[0] = 1;
    for (const auto& e : elems) {
        std::vector<char> next(t.size() + 1, 0);
        if (e.kind == Element::AnyRun) {
            bool any = false;
            for (size_t j = 0; j <= t.size(); ++j) {
                any = any || reach[j];
                next[j] = any;
            }
        } else {
            for (size_t j = 0; j < t.size(); ++j) {
                if (reach[j] && matchOne(e, t[j])) next[j + 1] = 1;
            }
        }
        reach.swap(next);
    }
    return reach[t.size()] != 0;
}

bool hasWildcards(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '`') {
            ++i;
            continue;
        }
        if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[') return true;
    }
    return false;
}

}  // namespace zelk::winsim
