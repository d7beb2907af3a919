#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/update/folder.h"
#include "install.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using namespace std::chrono_literals;
using update::FileOp;

// The file operations of a scope, seen through the folder layer's hook; a file "in use" is
// refused the way Windows refuses to rename or delete it (ETXTBSY stands for the sharing
// violation on Linux, which never refuses a rename for a file in use).
class FileOps {
public:
    FileOps() {
        update::setFileOpHook([this](FileOp op, const std::filesystem::path& path) -> Status {
            std::lock_guard lock(mu_);
            seen_.push_back({op, path});
            auto busy = busy_.find(path.filename().string());
            if (busy != busy_.end() && (op == FileOp::rename || op == FileOp::removeFile) && busy->second != 0) {
                if (busy->second > 0) --busy->second;
                return Error("rename " + path.string() + ": in use", ETXTBSY);
            }
            return {};
        });
    }
    ~FileOps() { update::setFileOpHook(nullptr); }
    // Renaming or deleting a file of this name fails times times (-1: always).
    void busy(const std::string& name, int times) {
        std::lock_guard lock(mu_);
        busy_[name] = times;
    }
    struct Op {
        FileOp op;
        std::filesystem::path path;
    };
    std::vector<Op> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::mutex mu_;
    std::vector<Op> seen_;
    std::map<std::string, int> busy_;
};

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
    // Every name below the folder, and what each file holds.
    std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            out[e.path().lexically_relative(dir).string()] = e.is_directory() ? "/" : read(e.path());
        }
        return out;
    }

    testing::ScratchDir scratch_{"copy"};
    const std::filesystem::path root_ = scratch_.path();
    const std::filesystem::path tree_ = root_ / "payload";
    const std::filesystem::path app_ = root_ / "app";
};

// New files and folders are written, replaced files keep their permission bits, nothing else is
// touched, and nothing of the install stays behind: no fresh names, no record.
TEST_F(UpdaterCopy, CopiesTheTreeOverTheAppAndDeletesNothing) {
    put(tree_ / "zelk_vpn.exe", "new runner");
    put(tree_ / "bin" / "xray.exe", "new xray");
    put(tree_ / "data" / "flutter_assets" / "a.json", "{}");
    put(app_ / "zelk_vpn.exe", "old runner, a longer text than the new one");
    std::filesystem::permissions(app_ / "zelk_vpn.exe", std::filesystem::perms(0755));
    put(app_ / "bin" / "wintun.dll", "kept");
    put(app_ / "settings.ini", "kept too");

    ASSERT_TRUE(installTree(tree_, app_));
    EXPECT_EQ(tree(app_), (std::map<std::string, std::string>{{"bin", "/"},
                                                              {"bin/wintun.dll", "kept"},
                                                              {"bin/xray.exe", "new xray"},
                                                              {"data", "/"},
                                                              {"data/flutter_assets", "/"},
                                                              {"data/flutter_assets/a.json", "{}"},
                                                              {"settings.ini", "kept too"},
                                                              {"zelk_vpn.exe", "new runner"}}));
    EXPECT_EQ(std::filesystem::status(app_ / "zelk_vpn.exe").permissions(), std::filesystem::perms(0755));
}

// A replaced file is never written through: a hard link's other name, here a file outside the
// program folder, keeps its bytes, in an install and in a rollback alike.
TEST_F(UpdaterCopy, AHardLinksOtherNameKeepsItsBytes) {
    put(root_ / "outside" / "hosts", "a file of another program");
    ASSERT_EQ(::link((root_ / "outside" / "hosts").c_str(), (app_ / "bin" / "xray.exe").c_str()), 0);
    put(tree_ / "bin" / "xray.exe", "new xray");
    ASSERT_TRUE(installTree(tree_, app_));
    EXPECT_EQ(read(app_ / "bin" / "xray.exe"), "new xray");
    EXPECT_EQ(read(root_ / "outside" / "hosts"), "a file of another program");

    std::filesystem::remove(app_ / "bin" / "xray.exe");
    ASSERT_EQ(::link((root_ / "outside" / "hosts").c_str(), (app_ / "bin" / "xray.exe").c_str()), 0);
    std::filesystem::create_directories(app_ / "z.exe");  // the copy fails after xray.exe
    put(tree_ / "z.exe", "new z");
    EXPECT_FALSE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_EQ(read(root_ / "outside" / "hosts"), "a file of another program");
    struct stat a {
    }, b{};
    ::stat((root_ / "outside" / "hosts").c_str(), &a);
    ::stat((app_ / "bin" / "xray.exe").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino) << "the old name is put back, still the same file";
}

// Each new file is flushed to the disk before it takes its name, each folder whose entries
// changed once they are all there, and all of it before the record goes.
TEST_F(UpdaterCopy, EveryFileIsFlushedBeforeTheRecordGoes) {
    put(tree_ / "a.dll", "new a");
    put(tree_ / "bin" / "xray.exe", "new xray");
    put(tree_ / "plugins" / "p.dll", "new plug-in");
    put(app_ / "bin" / "xray.exe", "old xray");
    FileOps ops;
    ASSERT_TRUE(installTree(tree_, app_));
    const auto seen = ops.seen();
    // The first such operation from the index on.
    auto at = [&](FileOp op, const std::filesystem::path& path, size_t from = 0) {
        for (size_t i = from; i < seen.size(); ++i) {
            if (seen[i].op == op && seen[i].path == path) return i;
        }
        return seen.size();
    };
    const size_t recordGone = at(FileOp::removeFile, app_ / ".zelk-rollback" / "record");
    ASSERT_LT(recordGone, seen.size());
    for (const char* rel : {"a.dll", "plugins/p.dll"}) {
        SCOPED_TRACE(rel);
        const size_t flushed = at(FileOp::syncFile, app_ / rel);
        ASSERT_LT(flushed, seen.size());
        EXPECT_LT(at(FileOp::syncFolder, (app_ / rel).parent_path(), flushed), recordGone);
    }
    // The replaced one: written and flushed under its fresh name, then renamed into place.
    size_t fresh = seen.size();
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].op == FileOp::syncFile && seen[i].path.filename().string().rfind("xray.exe.zelk-new-", 0) == 0)
            fresh = i;
    }
    ASSERT_LT(fresh, seen.size());
    const size_t named = at(FileOp::rename, seen[fresh].path, fresh);
    ASSERT_LT(named, seen.size());
    EXPECT_LT(at(FileOp::syncFolder, app_ / "bin", named), recordGone);
}

// A file another program holds (Windows refuses to move it) is waited for, however long a loaded
// machine takes; one that stays in use fails the install, which puts everything back.
TEST_F(UpdaterCopy, WaitsForAFileThatIsBusyForAMoment) {
    put(tree_ / "bin" / "xray.exe", "new xray");
    put(tree_ / "zelk_vpn.exe", "new runner");
    put(app_ / "bin" / "xray.exe", "old xray");
    put(app_ / "zelk_vpn.exe", "old runner");
    const auto before = tree(app_);
    FileOps ops;
    ops.busy("xray.exe", 5);
    EXPECT_TRUE(installTree(tree_, app_, {600, 10ms}));
    EXPECT_EQ(read(app_ / "bin" / "xray.exe"), "new xray");
    EXPECT_EQ(log().find("skip updater overwrite"), std::string::npos);

    put(app_ / "bin" / "xray.exe", "old xray");
    put(app_ / "zelk_vpn.exe", "old runner");
    ops.busy("zelk_vpn.exe", -1);
    const auto st = installTree(tree_, app_, {3, 10ms});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "rename " + (app_ / "zelk_vpn.exe").string() + ": in use");
    EXPECT_EQ(tree(app_), before);
}

TEST_F(UpdaterCopy, SkipsOnlyTheUpdaterWhileItStaysBusy) {
    put(tree_ / "ZELK-UPDATER.exe", "new updater");
    put(tree_ / "zelk_vpn.exe", "new runner");
    put(app_ / "ZELK-UPDATER.exe", "running updater");
    FileOps ops;
    ops.busy("ZELK-UPDATER.exe", -1);
    EXPECT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_EQ(read(app_ / "zelk_vpn.exe"), "new runner");
    EXPECT_EQ(read(app_ / "ZELK-UPDATER.exe"), "running updater");
    EXPECT_NE(log().find(" skip updater overwrite: rename " + (app_ / "ZELK-UPDATER.exe").string() + ": in use\n"),
              std::string::npos);
    for (const auto& e : std::filesystem::directory_iterator(app_)) {
        EXPECT_EQ(e.path().filename().string().find(".zelk-new-"), std::string::npos) << e.path();
    }
}

// The update window runs from "updater-ui" for the whole update: its files are renamed aside and
// replaced at once, and the aside names removed with the commit; one still in use (the running
// window on Windows) stays, and the next update removes it once the window has ended.
TEST_F(UpdaterCopy, ReplacesTheRunningUpdateWindowsFilesAndRemovesTheOldOnesLater) {
    const auto window = app_ / "updater-ui" / "zelk-updaterui.exe";
    put(tree_ / "updater-ui" / "zelk-updaterui.exe", "new window");
    put(tree_ / "updater-ui" / "platforms" / "qwindows.dll", "new plug-in");
    put(tree_ / "zelk_vpn.exe", "new runner");
    put(window, "running window");
    FileOps ops;
    ops.busy("zelk-updaterui.exe.zelk-old", -1);

    ASSERT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_EQ(read(window), "new window");
    EXPECT_EQ(read(app_ / "updater-ui" / "platforms" / "qwindows.dll"), "new plug-in");
    EXPECT_EQ(read(app_ / "zelk_vpn.exe"), "new runner");
    EXPECT_EQ(read(app_ / "updater-ui" / "zelk-updaterui.exe.zelk-old"), "running window");
    EXPECT_NE(log().find(" left for the next update: rename " + (app_ / "updater-ui").string() +
                         "/zelk-updaterui.exe.zelk-old: in use\n"),
              std::string::npos)
        << log();

    // Once the window has ended, the next update removes what was renamed aside, and only that.
    ops.busy("zelk-updaterui.exe.zelk-old", 0);
    put(app_ / "updater-ui" / "notes.txt", "kept");
    put(app_ / "updater-ui" / "platforms" / "qwindows.dll.zelk-old-1", "old plug-in");
    ASSERT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_FALSE(std::filesystem::exists(app_ / "updater-ui" / "zelk-updaterui.exe.zelk-old"));
    EXPECT_FALSE(std::filesystem::exists(app_ / "updater-ui" / "platforms" / "qwindows.dll.zelk-old-1"));
    EXPECT_FALSE(std::filesystem::exists(app_ / "updater-ui" / "platforms" / "qwindows.dll.zelk-old"));
    EXPECT_EQ(read(app_ / "updater-ui" / "notes.txt"), "kept");

    // Elsewhere a file is never renamed aside.
    put(app_ / "zelk_vpn.exe", "old runner");
    ASSERT_TRUE(installTree(tree_, app_, {3, 10ms}));
    EXPECT_FALSE(std::filesystem::exists(app_ / "zelk_vpn.exe.zelk-old"));
}

}  // namespace
}  // namespace zelk::updater
