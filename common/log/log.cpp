#include "common/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zelk::log {
namespace {

std::mutex g_mu;
Route g_route;
std::function<void(std::string_view)> g_sink;

// "+07:00" or "-03:30" for the local offset from UTC at that instant, "Z" for none.
std::string offsetText(const Time& when, const std::string& localText) {
    // The local wall-clock fields read back as UTC differ from the instant by the offset.
    const auto asUtc = parseRFC3339(localText + "Z");
    const int64_t offset = asUtc ? asUtc->seconds - when.seconds : 0;
    if (offset == 0) return "Z";
    const int64_t minutes = std::llabs(offset) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
    return buf;
}

}  // namespace

std::string timeText(Clock clock, const Time& when) {
    const CivilTime c = toLocalCivil(when);
    const char* pattern = clock == Clock::local ? "%04d/%02d/%02d %02d:%02d:%02d" : "%04d-%02d-%02dT%02d:%02d:%02d";
    char buf[48];
    const int n = std::snprintf(buf, sizeof buf, pattern, c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string text(buf, static_cast<size_t>(n));
    if (clock == Clock::rfc3339) text += offsetText(when, text);
    return text;
}

std::string formatLine(Clock clock, const Time& when, std::string_view message) {
    std::string text = timeText(clock, when);
    text += ' ';
    text += message;
    if (text.back() != '\n') text += '\n';
    return text;
}

std::string localTimestamp() { return timeText(Clock::local, Time::now()); }

void route(Route r) {
    std::lock_guard lock(g_mu);
    g_route = std::move(r);
}

void line(std::string_view message) {
    const Time now = Time::now();
    std::lock_guard lock(g_mu);
    const std::string text = formatLine(g_route.clock, now, message);
    if (g_sink) {
        g_sink(text);
    } else if (g_route.standardError) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    if (g_route.file) g_route.file(text);
}

void setSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_mu);
    g_sink = std::move(sink);
}

}  // namespace zelk::log
