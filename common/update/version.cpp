#include "common/update/version.h"

#include <algorithm>

#include "common/base/strings.h"

namespace zelk::update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t digitRun(std::string_view s, size_t from) {
    size_t i = from;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - from;
}

}  // namespace

std::string normalizeVersion(std::string_view text) {
    const std::string_view s = trimSpace(text);
    size_t end = digitRun(s, 0);
    if (end == 0) return {};
    // Take ".digits" groups while they are complete; a dot without digits ends the match.
    while (end < s.size() && s[end] == '.') {
        const size_t run = digitRun(s, end + 1);
        if (run == 0) break;
        end += 1 + run;
    }
    return std::string(s.substr(0, end));
}

std::vector<int64_t> toVersionParts(std::string_view normalized) {
    std::vector<int64_t> parts;
    for (const std::string& piece : split(normalized, ".")) {
        int64_t n = 0;
        if (parseInt64(piece, n)) parts.push_back(n);
    }
    return parts;
}

Result<int> compareVersions(std::string_view a, std::string_view b) {
    const std::string na = normalizeVersion(a);
    const std::string nb = normalizeVersion(b);
    if (na.empty() || nb.empty()) {
        return Error("invalid version (" + std::string(a) + " vs " + std::string(b) + ")");
    }
    const std::vector<int64_t> pa = toVersionParts(na);
    const std::vector<int64_t> pb = toVersionParts(nb);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const int64_t x = i < pa.size() ? pa[i] : 0;
        const int64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace zelk::update
