// Folders reached without following links, on real files: every operation against a link, a
// second name or a pipe planted where a file is expected leaves the file outside exactly as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/fs/files.h"
#include "common/fs/folder.h"

namespace zelk::fs {
namespace {

namespace sfs = std::filesystem;

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = sfs::temp_directory_path() / ("zelk-folder-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sfs::remove_all(root_);
        sfs::create_directories(root_ / "outside");
        sfs::create_directories(root_ / "data");
        outside_ = root_ / "outside" / "secret";
        writeText(outside_, "the administrator's own file\n");
    }
    void TearDown() override { sfs::remove_all(root_); }

    static void writeText(const sfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

    // The outside file's bytes and times, to compare after each step.
    std::string outsideState() const {
        struct stat st {};
        if (::lstat(outside_.c_str(), &st) != 0) return "missing";
        auto text = readFile(outside_);
        return (text ? *text : "?") + "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
               "|" + std::to_string(st.st_nlink);
    }

    Folder data() const {
        auto f = Folder::open(root_, "data");
        EXPECT_TRUE(f) << f.error().message();
        return *f;
    }

    sfs::path root_;
    sfs::path outside_;
};

unsigned modeOf(const sfs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(FolderTest, PlainFilesAreWrittenReadAndRenamedInPlace) {
    auto made = Folder::open(root_, sfs::path("data") / "a" / "b", true, 0700);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->path(), root_ / "data" / "a" / "b");
    EXPECT_EQ(modeOf(root_ / "data" / "a"), 0700u);
    const Folder& f = *made;

    ASSERT_TRUE(f.writeAtomic("settings.json", "one", 0600));
    ASSERT_TRUE(f.writeAtomic("settings.json", "two", 0600));
    EXPECT_EQ(*f.read("settings.json", 3), "two");
    EXPECT_EQ(f.read("settings.json", 2).error().code(), kTooLarge);
    EXPECT_EQ(f.read("missing", 10).error().code(), kNotFound);
    EXPECT_EQ(modeOf(f.pathOf("settings.json")), 0600u);
    EXPECT_EQ(*f.list(), std::vector<std::string>{"settings.json"});

    EXPECT_EQ(*f.append("log", "abc\n"), 4u);
    EXPECT_EQ(*f.append("log", "defg\n"), 9u);
    EXPECT_EQ(*f.readTail("log", 5), "defg\n");
    ASSERT_TRUE(f.overwrite("log", "xy"));
    EXPECT_EQ(*f.read("log", 100), "xy");
    EXPECT_EQ(f.truncate("absent").error().code(), kNotFound);
    EXPECT_FALSE(sfs::exists(f.pathOf("absent")));

    EXPECT_EQ(*f.rename("log", "settings.json", false), false);
    EXPECT_EQ(*f.rename("log", "log.old", false), true);
    EXPECT_EQ(*f.read("log.old", 100), "xy");
    EXPECT_EQ(*f.createAtomic("log.old", "new"), false);
    EXPECT_EQ(*f.read("log.old", 100), "xy");
    EXPECT_EQ(*f.remove("log.old"), true);
    EXPECT_EQ(*f.remove("log.old"), false);
    ASSERT_TRUE(f.sub("inner", true));
    EXPECT_EQ(f.remove("inner").error().code(), kNotPlain);
    for (const char* bad : {"..", ".", "a/b", "", "x:stream"}) EXPECT_FALSE(f.read(bad, 10)) << bad;
}

// A link anywhere below the root stops the open; the root itself is taken as the system finds it.
TEST_F(FolderTest, ALinkInAComponentBelowTheRootIsRefused) {
    sfs::create_directories(root_ / "outside" / "logs");
    sfs::create_directory_symlink(root_ / "outside", root_ / "data" / "linked");
    auto through = Folder::open(root_, sfs::path("data") / "linked" / "logs", true);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().code(), kNotPlain);
    EXPECT_NE(through.error().message().find("is a link"), std::string::npos) << through.error().message();
    EXPECT_FALSE(data().sub("linked"));
    writeText(root_ / "data" / "file", "");
    EXPECT_EQ(Folder::open(root_, sfs::path("data") / "file").error().code(), kNotPlain);

    sfs::create_directory_symlink(root_ / "data", root_ / "rootlink");
    EXPECT_TRUE(Folder::open(root_ / "rootlink", "")) << "the root is the caller's to trust";
    EXPECT_FALSE(Folder::open(root_, "/abs"));
    EXPECT_FALSE(Folder::open(root_, sfs::path("data") / ".." / "outside"));
}

// Every operation on a name that is a link to a file outside: the outside file is never read,
// written, cut, renamed or removed. A write replaces the link; a removal removes the link.
TEST_F(FolderTest, NoOperationFollowsALinkAtTheName) {
    struct Case {
        const char* name;
        std::function<bool(const Folder&)> run;  // true when the operation went through
        bool linkStays;
    } cases[] = {
        {"read", [](const Folder& f) { return bool(f.read("x.log", 1 << 20)); }, true},
        {"readTail", [](const Folder& f) { return bool(f.readTail("x.log", 5)); }, true},
        {"append", [](const Folder& f) { return bool(f.append("x.log", "planted\n")); }, true},
        {"overwrite", [](const Folder& f) { return bool(f.overwrite("x.log", "cut")); }, true},
        {"truncate", [](const Folder& f) { return bool(f.truncate("x.log")); }, true},
        {"rename from", [](const Folder& f) { return bool(f.rename("x.log", "y.log", true)); }, true},
        {"createAtomic", [](const Folder& f) { return *f.createAtomic("x.log", "new"); }, true},
        {"writeAtomic", [](const Folder& f) { return bool(f.writeAtomic("x.log", "new")); }, false},
        {"remove", [](const Folder& f) { return *f.remove("x.log"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Folder f = data();
        sfs::remove(f.pathOf("x.log"));
        sfs::create_symlink(outside_, f.pathOf("x.log"));
        const std::string before = outsideState();
        const bool done = c.run(f);
        EXPECT_EQ(outsideState(), before);
        EXPECT_EQ(sfs::is_symlink(f.pathOf("x.log")), c.linkStays);
        EXPECT_EQ(done, !c.linkStays);
        EXPECT_FALSE(sfs::exists(f.pathOf("y.log")));
    }
}

// A second name for a file elsewhere (a hard link), a pipe and a folder are no plain files: the
// reads and writes refuse them, and a pipe never holds an open.
TEST_F(FolderTest, SecondNamesPipesAndFoldersAreRefused) {
    const Folder f = data();
    sfs::create_hard_link(outside_, f.pathOf("hard.log"));
    ASSERT_EQ(::mkfifo(f.pathOf("pipe.log").c_str(), 0600), 0);
    sfs::create_directory(f.pathOf("dir.log"));
    for (const char* name : {"hard.log", "pipe.log", "dir.log"}) {
        SCOPED_TRACE(name);
        const std::string before = outsideState();
        EXPECT_EQ(f.read(name, 1 << 20).error().code(), kNotPlain);
        EXPECT_EQ(f.readTail(name, 10).error().code(), kNotPlain);
        EXPECT_EQ(f.append(name, "x").error().code(), kNotPlain);
        EXPECT_EQ(f.overwrite(name, "x").error().code(), kNotPlain);
        EXPECT_EQ(f.truncate(name).error().code(), kNotPlain);
        EXPECT_EQ(outsideState(), before);
    }
    EXPECT_EQ(f.stat("hard.log")->links, 2u);
    EXPECT_EQ(f.stat("pipe.log")->kind, EntryKind::other);
    EXPECT_EQ(f.stat("dir.log")->kind, EntryKind::folder);
    EXPECT_EQ(f.stat("nothing")->kind, EntryKind::missing);
}

// Leftover temporaries of the named files go; a link that looks like one, and everything else,
// stays.
TEST_F(FolderTest, LeftoverTemporariesOfNamedFilesOnly) {
    const Folder f = data();
    writeText(f.pathOf("settings.json.tmp-0a1b2c"), "partial");
    writeText(f.pathOf("settings.json"), "kept");
    writeText(f.pathOf("other.tmp-0a1b2c"), "kept");
    sfs::create_symlink(outside_, f.pathOf("profiles.dat.tmp-ffffff"));
    const std::string before = outsideState();
    auto removed = removeAtomicWriteTemps(f, {"settings.json", "profiles.dat"});
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 1u);
    EXPECT_FALSE(sfs::exists(f.pathOf("settings.json.tmp-0a1b2c")));
    EXPECT_TRUE(sfs::exists(f.pathOf("settings.json")));
    EXPECT_TRUE(sfs::exists(f.pathOf("other.tmp-0a1b2c")));
    EXPECT_TRUE(sfs::is_symlink(f.pathOf("profiles.dat.tmp-ffffff")));
    EXPECT_EQ(outsideState(), before);
}

}  // namespace
}  // namespace zelk::fs
