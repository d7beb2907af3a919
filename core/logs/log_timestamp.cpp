// The leading time of a proxy log line. xray writes "2006/01/02 15:04:05.000000 [Info] ...";
// other writers of the same files use RFC 3339 or "2006-01-02 15:04:05".

#include <optional>
#include <vector>

#include "common/base/strings.h"
#include "core/logs/log_files.h"

namespace zelk::logs {
namespace {

// Reads exactly n ASCII digits at pos; false when any is missing.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string twoDigits(int v) { return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

struct timeForm {
    char dateSep;  // '-' or '/'
    char timeSep;  // 'T' or ' '
    bool zoned;    // "Z" or ±hh:mm follows the seconds
};

// The time in one form, written as RFC 3339 with whole seconds; nothing when the whole of s
// is not that form or names an impossible date or time.
std::optional<std::string> parseForm(std::string_view s, const timeForm& form) {
    size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!readDigits(s, pos, 4, year) || !expect(s, pos, form.dateSep) || !readDigits(s, pos, 2, month) ||
        !expect(s, pos, form.dateSep) || !readDigits(s, pos, 2, day) || !expect(s, pos, form.timeSep) ||
        !readDigits(s, pos, 2, hour) || !expect(s, pos, ':') || !readDigits(s, pos, 2, minute) || !expect(s, pos, ':') ||
        !readDigits(s, pos, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    // A fraction of the second is accepted and dropped.
    if (pos < s.size() && s[pos] == '.') {
        const size_t digitsStart = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == digitsStart) return std::nullopt;
    }
    std::string zone = "Z";
    if (form.zoned) {
        if (pos < s.size() && s[pos] == 'Z') {
            ++pos;
        } else {
            if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
            const char sign = s[pos++];
            int offH, offM;
            if (!readDigits(s, pos, 2, offH) || !expect(s, pos, ':') || !readDigits(s, pos, 2, offM) || offH > 23 ||
                offM > 59) {
                return std::nullopt;
            }
            // A zero offset is UTC and is written as "Z".
            if (offH != 0 || offM != 0) zone = sign + twoDigits(offH) + ":" + twoDigits(offM);
        }
    }
    if (pos != s.size()) return std::nullopt;
    return std::to_string(year) + "-" + twoDigits(month) + "-" + twoDigits(day) + "T" + twoDigits(hour) + ":" +
           twoDigits(minute) + ":" + twoDigits(second) + zone;
}

// Byte length of the white-space character at pos, 0 when there is none. The Unicode set is
// trimSpace's, so fields split where trimming would cut.
size_t spaceAt(std::string_view s, size_t pos) {
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    for (size_t n = 2; n <= 3 && pos + n <= s.size(); ++n) {
        if (trimSpace(s.substr(pos, n)).empty()) return n;
    }
    return 0;
}

// The first two white-space separated fields of s.
std::vector<std::string_view> firstTwoFields(std::string_view s) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (pos < s.size() && fields.size() < 2) {
        while (pos < s.size()) {
            const size_t n = spaceAt(s, pos);
            if (n == 0) break;
            pos += n;
        }
        const size_t start = pos;
        while (pos < s.size() && spaceAt(s, pos) == 0) ++pos;
        if (pos > start) fields.push_back(s.substr(start, pos - start));
    }
    return fields;
}

}  // namespace

std::pair<std::string, std::string> splitTimestamp(std::string_view line) {
    const auto fields = firstTwoFields(line);
    if (fields.empty()) return {"", std::string(line)};
    std::vector<std::string> candidates{std::string(fields[0])};
    if (fields.size() >= 2) candidates.push_back(std::string(fields[0]) + " " + std::string(fields[1]));

    static constexpr timeForm kForms[] = {{'-', 'T', true}, {'-', ' ', false}, {'/', ' ', false}};
    for (const std::string& candidate : candidates) {
        for (const timeForm& form : kForms) {
            auto ts = parseForm(candidate, form);
            if (!ts) continue;
            std::string_view rest = line;
            if (startsWith(rest, candidate)) rest.remove_prefix(candidate.size());
            return {std::move(*ts), std::string(trimSpace(rest))};
        }
    }
    return {"", std::string(line)};
}

}  // namespace zelk::logs
