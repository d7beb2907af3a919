// The core's own log file: the lines before its folder is known, the UTF-8 rule, the bound and
// the rotation; and the built core writing into it exactly what it prints.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/json/json.h"
#include "core/logs/core_log_file.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"

namespace zelk::logs {
namespace {

namespace fsys = std::filesystem;

std::string textOf(const fsys::path& path) {
    auto text = fs::readFile(path);
    return text ? *text : "<" + text.error().message() + ">";
}

class CoreLogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fsys::temp_directory_path() / ("zelk-core-log-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fsys::remove_all(dir_);
        fsys::create_directories(dir_);
    }
    void TearDown() override { fsys::remove_all(dir_); }

    std::string current() const { return textOf(dir_ / std::string(kCoreLogName)); }
    std::string old() const { return textOf(dir_ / std::string(kCoreLogOldName)); }

    fsys::path dir_;
};

TEST_F(CoreLogFileTest, LinesBeforeTheFolderIsKnownComeFirstAndTheTextIsUtf8) {
    CoreLogFile log;
    log.write("2026/01/02 03:04:05 config: XrayPath outside the program folder ignored\n");
    EXPECT_FALSE(fsys::exists(dir_ / std::string(kCoreLogName)));
    log.open(dir_, "");
    // A system message in the ANSI code page (0xE9 is "é" in Windows-1252) and a cut character.
    log.write(
        "2026/01/02 03:04:06 start xray: Le fichier sp\xe9"
        "cifi\xc3\n");
    EXPECT_EQ(current(),
              "2026/01/02 03:04:05 config: XrayPath outside the program folder ignored\n"
              "2026/01/02 03:04:06 start xray: Le fichier sp\xef\xbf\xbd"
              "cifi\xef\xbf\xbd\n");
    EXPECT_EQ(fsys::status(dir_ / std::string(kCoreLogName)).permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);
}

TEST_F(CoreLogFileTest, LinesWaitingForTheFolderKeepTheNewestWholeLines) {
    CoreLogFile log;
    const std::string line(999, 'x');
    for (int i = 0; i < 100; ++i) log.write(std::to_string(i % 10) + line + "\n");  // 100 KB
    log.open(dir_, "");
    const std::string text = current();
    const size_t kept = kCoreLogPendingBytes / 1001;  // whole lines that fit
    EXPECT_EQ(text.size(), kept * 1001) << "a line was cut";
    EXPECT_EQ(text.front(), char('0' + (100 - kept) % 10));
    EXPECT_EQ(text.substr(text.size() - 1001), "9" + line + "\n");
}

TEST_F(CoreLogFileTest, AFullFileBecomesTheOldOneAndTheTwoStayBounded) {
    const uint64_t max = 1000;
    CoreLogFile log(max);
    log.open(dir_, "");
    for (int i = 0; i < 250; ++i) log.write("line " + std::to_string(i) + " of the core's log\n");
    // Every line is in one of the two files, in order, the newest last; nothing exceeds the
    // bound by more than the line that reached it.
    const std::string both = old() + current();
    EXPECT_LE(old().size(), max + 40);
    EXPECT_LT(current().size(), max);
    EXPECT_TRUE(endsWith(both, "line 249 of the core's log\n"));
    const size_t first = both.find("line ");
    ASSERT_NE(first, std::string::npos);
    const std::string firstNumber = both.substr(first + 5, both.find(' ', first + 5) - first - 5);
    for (int i = std::stoi(firstNumber); i < 250; ++i) {
        EXPECT_NE(both.find("line " + std::to_string(i) + " of"), std::string::npos) << i;
    }
    EXPECT_GT(std::stoi(firstNumber), 0) << "the oldest lines were dropped";
}

// Links in place of the log or the one it becomes, to files of someone else's: a line is never
// appended through one, the rotation replaces a link at the old name (never renames into what it
// points at), and a full log that cannot be renamed is never cut through a link.
TEST_F(CoreLogFileTest, LinksInPlaceOfTheLogsAreNeverFollowed) {
    fsys::create_directories(dir_ / "outside");
    const fsys::path secret = dir_ / "outside" / "secret";
    const fsys::path big = dir_ / "outside" / "big";
    std::ofstream(secret) << "root:secret-line\n";
    std::ofstream(big) << std::string(2000, 'b');
    const auto state = [&] {
        return textOf(secret) + "|" + textOf(big) + "|" +
               std::to_string(fsys::last_write_time(secret).time_since_epoch().count()) +
               std::to_string(fsys::last_write_time(big).time_since_epoch().count());
    };
    const std::string before = state();

    fsys::create_directories(dir_ / "logs");
    fsys::create_symlink(secret, dir_ / "logs" / std::string(kCoreLogName));
    CoreLogFile log(1000);
    log.open(dir_, "logs");
    log.write("a line that goes nowhere\n");
    EXPECT_EQ(state(), before);

    fsys::remove(dir_ / "logs" / std::string(kCoreLogName));
    fsys::create_symlink(big, dir_ / "logs" / std::string(kCoreLogOldName));
    for (int i = 0; i < 60; ++i) log.write("line " + std::to_string(i) + " of the core's log\n");
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(fsys::is_symlink(dir_ / "logs" / std::string(kCoreLogOldName)));
    EXPECT_NE(textOf(dir_ / "logs" / std::string(kCoreLogOldName)).find("line 0 of"), std::string::npos);

    // The logs folder itself a link: nothing is written into what it points at.
    fsys::remove_all(dir_ / "logs");
    fsys::create_directory_symlink(dir_ / "outside", dir_ / "logs");
    log.write("one more\n");
    EXPECT_FALSE(fsys::exists(dir_ / "outside" / std::string(kCoreLogName)));
    EXPECT_EQ(state(), before);
}

// The built core, as a user finds it: every line it prints is in logs/zelkvpn-core.log of its
// own folder (the user's folder in the machine folder), in the same order and the same bytes, the
// ones from before it knew the folder included; a connect that cannot start the proxy program
// leaves "start xray: ..." there. Nothing of it is in the data folder.
TEST(CoreLogFileOfTheCore, HoldsWhatTheCorePrints) {
    testing::CoreHome home;
    const char* bin = std::getenv("ZELK_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    home.writeAppJson(json::Json{{"Tun2SocksPath", "/elsewhere/tun2socks.exe"}});
    // The program folder's own xray.exe, missing: a copy of the core alone in a folder of its own.
    const fsys::path program = home.root() / "program";
    fsys::create_directories(program / "bin");
    fsys::copy_file(fsys::path(bin) / "zelkvpn-core.exe", program / "zelkvpn-core.exe");
    home.setProgramFolder(program);
    testing::CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();
    auto imported = testing::httpPost(*port, "/api/import",
                                      json::dumpCompact(json::Json{{"url", testing::kConnectableLink}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = json::parse(imported.body).value().at("id").get<std::string>();
    const auto connected = testing::httpPost(*port, "/api/connect", json::dumpCompact(json::Json{{"id", id}}));
    EXPECT_EQ(connected.status, 400u) << connected.body;
    core.stop();

    const std::string printed = core.stderrText();
    const std::string file = textOf(home.coreDir() / "logs" / std::string(kCoreLogName));
    EXPECT_EQ(file, printed);
    EXPECT_EQ(file.find("config: Tun2SocksPath \"/elsewhere/tun2socks.exe\" ignored"), file.find(' ') + 10) << file;
    EXPECT_FALSE(fsys::exists(home.dataDir() / "logs"));
    EXPECT_NE(file.find("api/connect failed in "), std::string::npos) << file;
    EXPECT_NE(file.find(": start xray: "), std::string::npos) << file;
}

}  // namespace
}  // namespace zelk::logs
