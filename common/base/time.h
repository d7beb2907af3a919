#pragma once
// Points in time kept as whole seconds and nanoseconds since the Unix epoch (UTC), so every
// instant from year 1 to year 9999 round-trips through its RFC 3339 text exactly.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk {

struct Time {
    // The zero time is 0001-01-01T00:00:00Z, the value of a record member never set.
    static constexpr int64_t kZeroSeconds = -62135596800;

    int64_t seconds = kZeroSeconds;
    int32_t nanos = 0;  // 0..999'999'999

    static Time now();
    static Time fromUnix(int64_t seconds, int32_t nanos = 0);
    bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
    // Nanoseconds from other to this (saturating is not needed for the spans the system uses).
    int64_t nanosSince(const Time& other) const;

    auto operator<=>(const Time&) const = default;
};

// "2006-01-02T15:04:05.999999999Z": UTC, fraction to nanoseconds with trailing zeros dropped,
// no fraction when it is zero.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 with an optional fraction of 1 to 9 digits and a "Z" or ±hh:mm offset, turned into
// UTC. Returns nothing for any other form or an impossible date or time.
std::optional<Time> parseRFC3339(std::string_view text);

// Calendar fields of a UTC or local time.
struct CivilTime {
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int32_t nanos = 0;
};
CivilTime toUtcCivil(const Time& t);
CivilTime toLocalCivil(const Time& t);

}  // namespace zelk
