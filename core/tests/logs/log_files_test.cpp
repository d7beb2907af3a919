#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "core/logs/log_files.h"
#include "core/logs/logs_route.h"

namespace zelk::logs {
namespace {

TEST(SplitTimestamp, Forms) {
    struct Case {
        const char* line;
        const char* timestamp;
        const char* rest;
    };
    const Case cases[] = {
        // xray's own form: slashes, microseconds, then the bracketed level.
        {"2024/01/02 03:04:05.123456 [Info] started", "2024-01-02T03:04:05Z", "[Info] started"},
        {"2024-01-02 03:04:05 dial ok", "2024-01-02T03:04:05Z", "dial ok"},
        {"2024-01-02T03:04:05+03:00 hello", "2024-01-02T03:04:05+03:00", "hello"},
        {"2024-01-02T03:04:05.999-07:30 x", "2024-01-02T03:04:05-07:30", "x"},
        {"2024-01-02T03:04:05-00:00 x", "2024-01-02T03:04:05Z", "x"},
        {"2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05Z", ""},
        {"2024-02-29 23:59:59 leap", "2024-02-29T23:59:59Z", "leap"},
        // Two blanks between date and time: the time is still read, but the line does not
        // start with the candidate, so the whole line is the rest.
        {"2024-01-02  03:04:05 x", "2024-01-02T03:04:05Z", "2024-01-02  03:04:05 x"},
        {"no time here", "", "no time here"},
        {"", "", ""},
        {"2023-02-29 00:00:00 no such day", "", "2023-02-29 00:00:00 no such day"},
        {"2024-01-02 24:00:00 x", "", "2024-01-02 24:00:00 x"},
        {"2024/1/02 03:04:05 x", "", "2024/1/02 03:04:05 x"},
        {"2024-01-02T03:04:05 no zone", "", "2024-01-02T03:04:05 no zone"},
        {"2024-01-02T03:04:05+24:00 x", "", "2024-01-02T03:04:05+24:00 x"},
        {"2024-01-02 03:04:05. x", "", "2024-01-02 03:04:05. x"},
        {"2024/01/02T03:04:05Z x", "", "2024/01/02T03:04:05Z x"},
    };
    for (const Case& c : cases) {
        const auto [ts, rest] = splitTimestamp(c.line);
        EXPECT_EQ(ts, c.timestamp) << c.line;
        EXPECT_EQ(rest, c.rest) << c.line;
    }
}

TEST(DetectLogLevel, WordsThenSource) {
    struct Case {
        const char* line;
        const char* source;
        const char* level;
    };
    const Case cases[] = {
        {"[Error] dial failed", "xray-access", "error"},     {"ERROR and Warning both", "xray-access", "error"},
        {"[Warning] slow", "xray-access", "warning"},        {"warn: deprecated", "xray-error", "warning"},
        {"[Debug] handshake", "xray-access", "debug"},       {"accepted tcp:1.2.3.4:443", "xray-error", "warning"},
        {"accepted tcp:1.2.3.4:443", "xray-access", "info"},
    };
    for (const Case& c : cases) EXPECT_EQ(detectLogLevel(c.line, c.source), c.level) << c.line;
}

TEST(LogLimit, DefaultsForUnusableValues) {
    EXPECT_EQ(logLimit(std::nullopt), 200);
    for (const char* bad : {"", "abc", "0", "-5", "10x", " 10", "99999999999999999999"}) {
        EXPECT_EQ(logLimit(bad), 200) << bad;
    }
    EXPECT_EQ(logLimit("10"), 10);
    EXPECT_EQ(logLimit("+7"), 7);
    EXPECT_EQ(logLimit("5000"), 5000);
    EXPECT_EQ(logLimit("10000"), 10000);
    EXPECT_EQ(logLimit("10001"), 10000);
    EXPECT_EQ(logLimit("9223372036854775807"), 10000);
}

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zelk-logs-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "logs");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    fs::Folder logs() const { return fs::Folder::open(dir_, "logs").value(); }

    std::filesystem::path write(const std::string& name, const std::string& data) {
        const auto path = dir_ / "logs" / name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(LogFilesTest, LinesLimitAndBlankLines) {
    // CRLF endings, a trailing line feed, and blanks among the last lines: the limit counts
    // lines, blank ones included, before blanks are skipped.
    const auto path = write("xray-access.log", "old one\r\nold two\r\n\r\n  2024/01/02 03:04:05 [Info] a  \r\n\r\nlast\n");
    auto entries = readLogFile(logs(), "xray-access.log", "xray-access", 4);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Line, "[Info] a");
    EXPECT_EQ(entries[0].Timestamp, "2024-01-02T03:04:05Z");
    EXPECT_EQ(entries[0].Source, "xray-access");
    EXPECT_EQ(entries[0].Level, "info");
    EXPECT_EQ(entries[1].Line, "last");
    EXPECT_EQ(entries[1].Timestamp, "");

    EXPECT_EQ(readLogFile(logs(), "xray-access.log", "xray-access", 0).size(), 4u);
    EXPECT_TRUE(readLogFile(logs(), "missing.log", "xray-error", 10).empty());
}

TEST_F(LogFilesTest, JsonLeavesOutEmptyLevelAndTimestamp) {
    EXPECT_EQ(json::dumpCompact(toJson({"xray-error", "a<b", "warning", ""})),
              R"({"source":"xray-error","line":"a\u003cb","level":"warning"})");
    EXPECT_EQ(json::dumpCompact(toJson({"xray-access", "x", "", "2024-01-02T03:04:05Z"})),
              R"({"source":"xray-access","line":"x","timestamp":"2024-01-02T03:04:05Z"})");
}

TEST_F(LogFilesTest, TrimKeepsTheTailInPlaceAndRepairsACutCharacter) {
    // Lines of "é" (two bytes each); the last line is padded until the cut 5 MiB before the
    // end falls inside one of them.
    std::string body;
    int n = 0;
    while (body.size() < 6 * 1024 * 1024) body += "line " + std::to_string(n++) + " \xC3\xA9\xC3\xA9\xC3\xA9\n";
    std::string data;
    for (std::string pad;; pad += "-") {
        data = body + "end" + pad + "\n";
        if (static_cast<unsigned char>(data[data.size() - logMaxBytes]) == 0xA9) break;
    }
    const auto path = write("xray-access.log", data);
    // The proxy program keeps appending through its own handle across the cut.
    std::ofstream proxy(path, std::ios::binary | std::ios::app);

    auto entries = readLogFile(logs(), "xray-access.log", "xray-access", 2);
    EXPECT_EQ(*fs::readFile(path), data.substr(data.size() - logMaxBytes));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Line, "line " + std::to_string(n - 1) + " \xC3\xA9\xC3\xA9\xC3\xA9");
    EXPECT_TRUE(startsWith(entries[1].Line, "end"));

    // The cut file starts with a stray continuation byte, read as U+FFFD.
    auto all = readLogFile(logs(), "xray-access.log", "xray-access", 0);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(startsWith(all[0].Line, "\xEF\xBF\xBD")) << all[0].Line;
    for (const auto& e : all) ASSERT_TRUE(isValidUtf8(e.Line));

    proxy << "appended\n" << std::flush;
    EXPECT_EQ(std::filesystem::file_size(path), logMaxBytes + 9);
    EXPECT_EQ(readLogFile(logs(), "xray-access.log", "xray-access", 1).at(0).Line, "appended");
}

TEST_F(LogFilesTest, ConcurrentReadsCutTheFileOnce) {
    std::string data;
    for (int i = 0; data.size() < 6 * 1024 * 1024; ++i) data += "request " + std::to_string(i) + " accepted\n";
    const std::string tail = data.substr(data.size() - logMaxBytes);
    const auto path = write("xray-access.log", "");
    for (int round = 0; round < 5; ++round) {
        write("xray-access.log", data);
        std::vector<std::thread> readers;
        std::vector<std::vector<logEntry>> got(4);
        for (auto& out : got) readers.emplace_back([&] { out = readLogFile(logs(), "xray-access.log", "xray-access", 1); });
        for (auto& t : readers) t.join();
        ASSERT_EQ(*fs::readFile(path), tail) << "round " << round;
        for (const auto& out : got) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].Line + "\n", data.substr(data.rfind('\n', data.size() - 2) + 1));
        }
    }
}

// A request reads no more than logReadBytes of each log, whatever limit it names: the lines
// within the file's last logReadBytes, the piece of one they begin inside left out; a file
// exactly that long is read whole.
TEST_F(LogFilesTest, ARequestReadsABoundedTail) {
    std::string data;
    // Lines of about 200 bytes: fewer than the largest limit fit in the bound.
    for (int i = 0; data.size() < 3 * logReadBytes; ++i) {
        data += "request " + std::to_string(i) + " accepted " + std::string(180, 'x') + "\n";
    }
    write("xray-access.log", data);
    const json::Json body = readProxyLogs(dir_, maxLogLimit);
    const json::Json& logs = body["logs"];
    ASSERT_FALSE(logs.empty());
    ASSERT_LT(logs.size(), static_cast<size_t>(maxLogLimit));
    const std::string tail = data.substr(data.size() - logReadBytes);
    const std::string firstWhole = tail.substr(tail.find('\n') + 1);
    EXPECT_EQ(logs.front()["line"].get<std::string>() + "\n", firstWhole.substr(0, firstWhole.find('\n') + 1));
    EXPECT_EQ(logs.back()["line"].get<std::string>() + "\n", data.substr(data.rfind('\n', data.size() - 2) + 1));
    size_t lines = 0;
    for (const char c : firstWhole) lines += c == '\n';
    EXPECT_EQ(logs.size(), lines);

    write("xray-error.log", data.substr(data.size() - logReadBytes));
    const auto whole = readLogFile(this->logs(), "xray-error.log", "xray-error", 0, logReadBytes);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front().Line + "\n", tail.substr(0, tail.find('\n') + 1));
}

TEST_F(LogFilesTest, TruncateEmptiesButNeverCreates) {
    const auto path = write("xray-error.log", "something\n");
    EXPECT_TRUE(truncateFile(logs(), "xray-error.log"));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_FALSE(truncateFile(logs(), "xray-access.log"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs" / "xray-access.log"));
}

TEST_F(LogFilesTest, ProxyLogsAccessFirstAndClearCreatesNothing) {
    write("xray-error.log", "e1\ne2\ne3\n");
    write("xray-access.log", "a1\na2\n");
    const auto body = readProxyLogs(dir_, 2);
    EXPECT_EQ(json::dumpCompact(body), R"({"logs":[{"source":"xray-access","line":"a1","level":"info"},)"
                                       R"({"source":"xray-access","line":"a2","level":"info"},)"
                                       R"({"source":"xray-error","line":"e2","level":"warning"},)"
                                       R"({"source":"xray-error","line":"e3","level":"warning"}]})");

    clearProxyLogs(dir_);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "logs" / "xray-access.log"), 0u);
    EXPECT_EQ(json::dumpCompact(readProxyLogs(dir_, 200)), R"({"logs":[]})");

    std::filesystem::remove_all(dir_ / "logs");
    std::filesystem::create_directories(dir_ / "logs");
    clearProxyLogs(dir_);
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "logs"));
}

// Links in the logs folder in place of the proxy program's logs: a read, the cut of a large file
// and the clearing leave what they point at exactly as it was, and answer nothing of it.
TEST_F(LogFilesTest, LinksInPlaceOfTheLogsAreNeverFollowed) {
    std::filesystem::create_directories(dir_ / "outside");
    const auto big = dir_ / "outside" / "big";
    const auto secret = dir_ / "outside" / "secret";
    std::ofstream(big, std::ios::binary) << std::string(6 * 1024 * 1024, 'x') << "\n";
    std::ofstream(secret, std::ios::binary) << "root:secret-line\n";
    std::filesystem::create_symlink(big, dir_ / "logs" / "xray-access.log");
    std::filesystem::create_symlink(secret, dir_ / "logs" / "xray-error.log");
    const auto before = [&](const std::filesystem::path& p) {
        return std::to_string(std::filesystem::file_size(p)) + "/" +
               std::to_string(std::filesystem::last_write_time(p).time_since_epoch().count());
    };
    const std::string bigBefore = before(big), secretBefore = before(secret);

    EXPECT_EQ(json::dumpCompact(readProxyLogs(dir_, 200)), R"({"logs":[]})");
    clearProxyLogs(dir_);
    EXPECT_EQ(before(big), bigBefore);
    EXPECT_EQ(before(secret), secretBefore);
    EXPECT_EQ(*fs::readFile(secret), "root:secret-line\n");

    // The logs folder itself a link: nothing is read or cleared through it either.
    std::filesystem::remove_all(dir_ / "logs");
    std::ofstream(dir_ / "outside" / "xray-error.log") << "outside line\n";
    std::filesystem::create_directory_symlink(dir_ / "outside", dir_ / "logs");
    EXPECT_EQ(json::dumpCompact(readProxyLogs(dir_, 200)), R"({"logs":[]})");
    clearProxyLogs(dir_);
    EXPECT_EQ(*fs::readFile(dir_ / "outside" / "xray-error.log"), "outside line\n");
}

}  // namespace
}  // namespace zelk::logs
