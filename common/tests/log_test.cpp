// The one line format of every program's log and the route each program sets for its lines.

#include "common/log/log.h"
#include "common/test_support/zone_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace zelk::log {
namespace {

TEST(LogLine, TimeABlankAndTheMessageInEachClock) {
    const Time t = Time::fromUnix(1735787045, 999'000'000);  // 2025-01-02T03:04:05.999Z
    struct Case {
        const char* tz;
        Clock clock;
        const char* message;
        const char* line;
    };
    const Case cases[] = {
        {"UTC0", Clock::local, "api/connect ok in 1.5s", "2025/01/02 03:04:05 api/connect ok in 1.5s\n"},
        {"IST-5:30", Clock::local, "tun: prepare done", "2025/01/02 08:34:05 tun: prepare done\n"},
        {"UTC0", Clock::rfc3339, "update complete", "2025-01-02T03:04:05Z update complete\n"},
        {"EST5EDT,M3.2.0,M11.1.0", Clock::rfc3339, "update complete", "2025-01-01T22:04:05-05:00 update complete\n"},
        // A message that ends its own line gets no second line feed.
        {"UTC0", Clock::local, "ended\n", "2025/01/02 03:04:05 ended\n"},
    };
    for (const auto& c : cases) {
        test::ZoneGuard zone(c.tz);
        EXPECT_EQ(formatLine(c.clock, t, c.message), c.line) << c.tz << " " << c.message;
    }
}

// The route a program sets decides the clock and the outputs: here the log file only, in order.
TEST(LogRoute, EveryLineGoesWhereTheProgramSaid) {
    std::vector<std::string> file;
    route({.clock = Clock::rfc3339, .standardError = false, .file = [&file](std::string_view text) {
               file.emplace_back(text);
           }});
    line("zelk-updater started");
    line("launch: a program did not end within 5s");
    route({});
    line("after the route ended");

    ASSERT_EQ(file.size(), 2u);
    for (const std::string& text : file) {
        // "2006-01-02T15:04:05" and an offset or "Z", then the message.
        EXPECT_EQ(text[4], '-') << text;
        EXPECT_EQ(text[10], 'T') << text;
    }
    EXPECT_TRUE(file[0].ends_with(" zelk-updater started\n")) << file[0];
    EXPECT_TRUE(file[1].ends_with(" launch: a program did not end within 5s\n")) << file[1];
}

}  // namespace
}  // namespace zelk::log
