/*
 * Checks the updater's two outputs. encodeEvent writes each event as one line: a fixed prefix, a
 * JSON object and a newline. The emit helpers send such lines to whatever sink setEventOutput
 * installed. For the log, formatLogLine stamps text with local time. initLogger opens a fresh
 * updater.log in the logs subfolder of the given folder, logf appends to it, and closeLogger ends
 * it, after which logf writes nothing.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/fs/files.h"
#include "common/test_support/zone_guard.h"
#include "events.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

TEST(UpdaterEvents, LineFormat) {
    struct Case {
        updaterEvent ev;
        const char* line;
    };
    // Zero and empty fields are left out, so a bare progress event prints only its type, while a
    // total of -1 is kept. The characters <, > and & become unicode escapes, and the invalid byte
    // 0xFF becomes the UTF-8 replacement character.
    const Case cases[] = {
        {{.type = "status", .status = "Closing Zelk VPN", .detail = "Waiting for the app to exit"},
         R"(ZELK_UPDATER_EVENT {"type":"status","status":"Closing Zelk VPN","detail":"Waiting for the app to exit"})"},
        {{.type = "progress", .downloaded = 5, .total = -1},
         R"(ZELK_UPDATER_EVENT {"type":"progress","downloaded":5,"total":-1})"},
        {{.type = "progress", .downloaded = 40000, .total = 40000, .speed = 1234},
         R"(ZELK_UPDATER_EVENT {"type":"progress","downloaded":40000,"total":40000,"speed":1234})"},
        {{.type = "progress"}, R"(ZELK_UPDATER_EVENT {"type":"progress"})"},
        {{.type = "error", .message = "copy: <a> & \"b\"\n"},
         R"(ZELK_UPDATER_EVENT {"type":"error","message":"copy: \u003ca\u003e \u0026 \"b\"\n"})"},
        {{.type = "error", .message = "bad \xff byte"},
         "ZELK_UPDATER_EVENT {\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
        {{.type = "done"}, R"(ZELK_UPDATER_EVENT {"type":"done"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeEvent(c.ev), std::string(c.line) + "\n");

    std::vector<std::string> lines;
    // The sink holds a reference to lines, so it is reset to an empty function before the vector
    // goes out of scope.
    setEventOutput([&](std::string_view l) { lines.emplace_back(l); });
    emitStatus("S", "");
    // The speed of 0 and the empty status detail are both omitted, as the expected lines show.
    emitProgress(1, 2, 0);
    emitError("E");
    emitDone();
    setEventOutput({});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ZELK_UPDATER_EVENT {\"type\":\"status\",\"status\":\"S\"}\n",
                         "ZELK_UPDATER_EVENT {\"type\":\"progress\",\"downloaded\":1,\"total\":2}\n",
                         "ZELK_UPDATER_EVENT {\"type\":\"error\",\"message\":\"E\"}\n",
                         "ZELK_UPDATER_EVENT {\"type\":\"done\"}\n",
                     }));
}

TEST(UpdaterLog, LineIsLocalRfc3339ToTheSecond) {
    // The .999 fraction must not round the seconds up: every expected line ends at :05.
    const Time t = Time::fromUnix(1735787045, 999'000'000);  // 2025-01-02T03:04:05.999Z
    struct Case {
        const char* tz;
        const char* line;
    };
    const Case cases[] = {
        {"UTC0", "2025-01-02T03:04:05Z update complete\n"},
        {"IST-5:30", "2025-01-02T08:34:05+05:30 update complete\n"},
        {"EST5EDT,M3.2.0,M11.1.0", "2025-01-01T22:04:05-05:00 update complete\n"},
    };
    for (const auto& c : cases) {
        // Each case runs under its own zone. The half-hour offset prints as +05:30, and January is
        // standard time in the zone with rules, so -05:00 moves the date back a day.
        test::ZoneGuard zone(c.tz);
        EXPECT_EQ(formatLogLine(t, "update complete"), c.line) << c.tz;
    }
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UpdaterLogFiles : public ::testing::Test {
protected:
    // Closing here also runs when an assertion ends the test early, so no later test inherits an
    // open log.
    void TearDown() override { closeLogger(); }
    testing::ScratchDir scratch_{"log"};
    const std::filesystem::path root_ = scratch_.path();
};

TEST_F(UpdaterLogFiles, OpensFreshLogAndRemovesOldOnes) {
    const auto logs = root_ / "app" / "logs";
    std::filesystem::create_directories(logs);
    // Only updater-*.log files are removed, even one with nothing between the dash and the dot.
    // updater.log itself is truncated, so the read below finds just the two new lines.
    for (const char* name : {"updater-1.log", "updater-.log", "updater.log", "updater-x.txt", "other.log"}) {
        std::ofstream(logs / name) << "old\n";
    }
    // Blanks and the newline around the folder are trimmed.
    const LogFile log = initLogger("  " + (root_ / "app").string() + "\n");
    ASSERT_TRUE(log.open);
    EXPECT_EQ(log.path, logs / "updater.log");
    logf("zelk-updater started");
    logf("update complete");
    closeLogger();
    logf("after close goes nowhere");

    EXPECT_FALSE(std::filesystem::exists(logs / "updater-1.log"));
    EXPECT_FALSE(std::filesystem::exists(logs / "updater-.log"));
    EXPECT_TRUE(std::filesystem::exists(logs / "updater-x.txt"));
    EXPECT_TRUE(std::filesystem::exists(logs / "other.log"));
    const std::string text = slurp(log.path);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" zelk-updater started\n"), std::string::npos);
    // The 17 characters are a space, update, a space, complete and the newline, so the later
    // message must be the file's last line.
    EXPECT_EQ(text.substr(text.size() - 17), " update complete\n");
}

TEST_F(UpdaterLogFiles, MakesMissingFoldersOrGoesWithoutLog) {
    const LogFile made = initLogger((root_ / "new" / "app").string());
    ASSERT_TRUE(made.open);
    for (const auto& dir : {root_ / "new", root_ / "new" / "app", root_ / "new" / "app" / "logs"}) {
        // Every folder made on the way, not just the last, gets mode 0755.
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
    }
    closeLogger();

    // A folder name of only blanks opens nothing, and a plain file named logs blocks the folder;
    // logf must still be callable afterwards.
    EXPECT_FALSE(initLogger(" \t").open);
    std::ofstream(root_ / "logs") << "a file where the folder should be";
    EXPECT_FALSE(initLogger(root_.string()).open);
    logf("discarded");
}

}  // namespace
}  // namespace zelk::updater
