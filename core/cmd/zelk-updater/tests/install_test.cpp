#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "install.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using namespace std::chrono_literals;

class UpdaterCopy : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(tree_ / "bin");
        std::filesystem::create_directories(app_ / "bin");
        ASSERT_TRUE(initLogger((root_ / "logdir").string()).open);
    }
    void TearDown() override { closeLogger(); }
    void put(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string log() { return read(root_ / "logdir" / "logs" / "updater.log"); }
    // A running program whose file is the given target: writing to it fails with ETXTBSY, the
    // way a running program's file refuses to be overwritten on Windows.
    std::unique_ptr<testing::Child> runFrom(const std::filesystem::path& target, const char* seconds) {
        std::filesystem::copy_file("/bin/sleep", target, std::filesystem::copy_options::overwrite_existing);
        auto child = std::make_unique<testing::Child>(target, std::vector<std::string>{seconds}, false);
        EXPECT_TRUE(child->waitUntilRunning(target));
        return child;
    }

    testing::ScratchDir scratch_{"copy"};
    const std::filesystem::path root_ = scratch_.path();
    const std::filesystem::path tree_ = root_ / "payload";
    const std::filesystem::path app_ = root_ / "app";
};

TEST_F(UpdaterCopy, CopiesTheTreeOverTheAppAndDeletesNothing) {
    put(tree_ / "zelk_vpn.exe", "new runner");
    put(tree_ / "bin" / "xray.exe", "new xray");
    put(tree_ / "data" / "flutter_assets" / "a.json", "{}");
    put(app_ / "zelk_vpn.exe", "old runner, a longer text than the new one");
    put(app_ / "bin" / "wintun.dll", "kept");
    put(app_ / "settings.ini", "kept too");

    ASSERT_TRUE(installTree(tree_, app_));
    EXPECT_EQ(read(app_ / "zelk_vpn.exe"), "new runner");
    EXPECT_EQ(read(app_ / "bin" / "xray.exe"), "new xray");
    EXPECT_EQ(read(app_ / "data" / "flutter_assets" / "a.json"), "{}");
    EXPECT_EQ(read(app_ / "bin" / "wintun.dll"), "kept");
    EXPECT_EQ(read(app_ / "settings.ini"), "kept too");
}

TEST_F(UpdaterCopy, WaitsForAFileThatIsBusyForAMoment) {
    put(tree_ / "bin" / "xray.exe", "new xray");
    auto running = runFrom(app_ / "bin" / "xray.exe", "1");
    const auto st = copyFile(tree_ / "bin" / "xray.exe", app_ / "bin" / "xray.exe");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + (app_ / "bin" / "xray.exe").string() + ": Text file busy");

    // The program ends after a second; the copy waits for it however long a loaded machine takes.
    EXPECT_TRUE(installTree(tree_, app_, {600, 50ms}));
    EXPECT_EQ(read(app_ / "bin" / "xray.exe"), "new xray");
    EXPECT_EQ(log().find("skip updater overwrite"), std::string::npos);
}

TEST_F(UpdaterCopy, SkipsOnlyTheUpdaterWhileItStaysBusy) {
    put(tree_ / "ZELK-UPDATER.exe", "new updater");
    put(tree_ / "zelk_vpn.exe", "new runner");
    auto updater = runFrom(app_ / "ZELK-UPDATER.exe", "30");
    EXPECT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_EQ(read(app_ / "zelk_vpn.exe"), "new runner");
    EXPECT_NE(log().find(" skip updater overwrite: open " + (app_ / "ZELK-UPDATER.exe").string() + ": Text file busy\n"),
              std::string::npos);

    auto runner = runFrom(app_ / "zelk_vpn.exe", "30");
    const auto st = installTree(tree_, app_, {3, 10ms});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "open " + (app_ / "zelk_vpn.exe").string() + ": Text file busy");
}

// The update window runs from "updater-ui" for the whole update: its files in use are renamed
// aside and replaced at once (no wait), and removed by the next update once the window has ended.
TEST_F(UpdaterCopy, ReplacesTheRunningUpdateWindowsFilesAndRemovesTheOldOnesLater) {
    const auto window = app_ / "updater-ui" / "zelk-updaterui.exe";
    put(tree_ / "updater-ui" / "zelk-updaterui.exe", "new window");
    put(tree_ / "updater-ui" / "platforms" / "qwindows.dll", "new plug-in");
    put(tree_ / "zelk_vpn.exe", "new runner");
    std::filesystem::create_directories(window.parent_path());
    auto running = runFrom(window, "30");

    ASSERT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_EQ(read(window), "new window");
    EXPECT_EQ(read(app_ / "updater-ui" / "platforms" / "qwindows.dll"), "new plug-in");
    EXPECT_EQ(read(app_ / "zelk_vpn.exe"), "new runner");
    EXPECT_TRUE(std::filesystem::exists(app_ / "updater-ui" / "zelk-updaterui.exe.zelk-old"));
    EXPECT_NE(log().find(" in use, renamed aside: " + (app_ / "updater-ui").string() + "/zelk-updaterui.exe.zelk-old\n"),
              std::string::npos);

    // Once the window has ended, the next update removes what was renamed aside, and only that.
    running.reset();
    put(app_ / "updater-ui" / "notes.txt", "kept");
    put(app_ / "updater-ui" / "platforms" / "qwindows.dll.zelk-old-1", "old plug-in");
    ASSERT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_FALSE(std::filesystem::exists(app_ / "updater-ui" / "zelk-updaterui.exe.zelk-old"));
    EXPECT_FALSE(std::filesystem::exists(app_ / "updater-ui" / "platforms" / "qwindows.dll.zelk-old-1"));
    EXPECT_EQ(read(app_ / "updater-ui" / "notes.txt"), "kept");

    // Elsewhere a file in use is waited for as before, and never renamed.
    auto runner = runFrom(app_ / "zelk_vpn.exe", "30");
    ASSERT_FALSE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_FALSE(std::filesystem::exists(app_ / "zelk_vpn.exe.zelk-old"));
}

}  // namespace
}  // namespace zelk::updater
