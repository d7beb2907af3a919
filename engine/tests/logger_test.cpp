#include "engine/src/logger/logger.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

TEST(FormatEntryTest, WritesBracketedLocalTimeLevelAndMessage) {
    EngineLogEntry entry{"Initializing engine", CivilTime{2025, 3, 7, 14, 5, 9, 42'700'000}, EngineLogLevel::Info};
    // Milliseconds are cut, not rounded.
    EXPECT_EQ(format_entry(entry), "[2025-03-07 14:05:09.042] INFO: Initializing engine");
    entry.level = EngineLogLevel::Warn;
    entry.message = "two\nlines";
    EXPECT_EQ(format_entry(entry), "[2025-03-07 14:05:09.042] WARN: two\nlines");
}

TEST(LoggerTest, KeepsTheNewestThousandOldestFirst) {
    Logger logger;
    EXPECT_TRUE(logger.get_logs(10).empty());
    CaptureStdout();
    for (int i = 1; i <= 1001; ++i) logger.info("m" + std::to_string(i));
    GetCapturedStdout();

    const auto all = logger.get_logs(5000);
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_TRUE(all.front().ends_with("] INFO: m2"));
    EXPECT_TRUE(all.back().ends_with("] INFO: m1001"));
    EXPECT_EQ(logger.get_logs(1000), all);

    const auto newest = logger.get_logs(2);
    ASSERT_EQ(newest.size(), 2u);
    EXPECT_TRUE(newest[0].ends_with("m1000"));
    EXPECT_TRUE(newest[1].ends_with("m1001"));
    EXPECT_TRUE(logger.get_logs(0).empty());
}

TEST(LoggerTest, EchoesByLevelAndDropsDebugAndTrace) {
    Logger logger;
    CaptureStdout();
    CaptureStderr();
    logger.info("info line");
    logger.warn("warn line");
    logger.error("error line");
    logger.debug("debug line");
    logger.trace("trace line");
    const std::string out = GetCapturedStdout();
    const std::string err = GetCapturedStderr();

    const auto lines = logger.get_logs(10);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(out, lines[0] + "\n");
    EXPECT_EQ(err, lines[1] + "\n" + lines[2] + "\n");
    const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (INFO|WARN|ERROR): \w+ line)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LoggerTest, StoresMessagesFromManyThreads) {
    Logger logger;
    CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger] {
            for (int i = 0; i < 400; ++i) logger.info("x");
        });
    }
    for (auto& t : threads) t.join();
    GetCapturedStdout();
    EXPECT_EQ(logger.get_logs(5000).size(), 1000u);
}

}  // namespace
}  // namespace zelk::engine
