#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/log/log.h"

namespace zelk {
namespace {

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("zelk-fs-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

unsigned modeOf(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(FsTest, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
    ASSERT_TRUE(fs::createDirs(dir_ / "a" / "b", 0700));
    EXPECT_EQ(modeOf(dir_ / "a"), 0700u);
    EXPECT_EQ(modeOf(dir_ / "a" / "b"), 0700u);
    const auto file = dir_ / "a" / "b" / "settings.json";
    ASSERT_TRUE(fs::writeFileAtomic(file, "one", 0600));
    ASSERT_TRUE(fs::writeFileAtomic(file, "two", 0600));
    EXPECT_EQ(*fs::readFile(file), "two");
    EXPECT_EQ(modeOf(file), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

// Only the temporary files an atomic write of a named file makes are taken for leftovers.
TEST_F(FsTest, LeftoverTemporariesOfNamedFilesOnly) {
    const std::pair<const char*, bool> names[] = {
        {"profiles.dat.tmp-0a9f3c", true},
        {"settings.json.tmp-000000", true},
        {"profiles.dat.tmp-0A9F3C", false},
        {"profiles.dat.tmp-0a9f3", false},
        {"profiles.dat.tmp-0a9f3c1", false},
        {"profiles.dat.tmp-0a9f3g", false},
        {"profiles.dat.bak", false},
        {"profiles.dat", false},
        {"xprofiles.dat.tmp-0a9f3c", false},
        {"notes.txt.tmp-0a9f3c", false},
        {"profiles.dat.json.tmp-0a9f3c", false},
    };
    ASSERT_TRUE(fs::createDirs(dir_, 0700));
    for (const auto& [name, ours] : names) {
        EXPECT_EQ(fs::isAtomicWriteTemp(name, "profiles.dat") || fs::isAtomicWriteTemp(name, "settings.json"), ours) << name;
        ASSERT_TRUE(fs::writeFileAtomic(dir_ / name, name, 0600));
    }
    ASSERT_TRUE(fs::createDirs(dir_ / "settings.json.tmp-abcdef", 0700));  // a folder is not a file of ours
    const auto removed = fs::removeAtomicWriteTemps(fs::Folder::open(dir_, "").value(), {"profiles.dat", "settings.json"});
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    for (const auto& [name, ours] : names) EXPECT_EQ(fs::fileExists(dir_ / name), !ours) << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "settings.json.tmp-abcdef"));
}

TEST_F(FsTest, CreateLeavesAFileThatIsThereAlone) {
    ASSERT_TRUE(fs::createDirs(dir_));
    const auto file = dir_ / "user-data.key";
    auto first = fs::createFileAtomic(file, "first", 0600);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first);
    auto second = fs::createFileAtomic(file, "second", 0644);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(*fs::readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(fs::createFileAtomic(dir_ / "missing" / "x", "data"));
}

TEST_F(FsTest, ReadTellsMissingFromOtherFailures) {
    auto missing = fs::readFile(dir_ / "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code(), fs::kNotFound);
    ASSERT_TRUE(fs::createDirs(dir_));
    auto folder = fs::readFile(dir_);
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().code(), fs::kNotFound);
    EXPECT_FALSE(fs::fileExists(dir_));
}

TEST_F(FsTest, WriteIntoMissingFolderFails) { EXPECT_FALSE(fs::writeFileAtomic(dir_ / "missing" / "x", "data")); }

TEST_F(FsTest, RenameNoReplaceKeepsBothFilesWhenTheNameIsTaken) {
    ASSERT_TRUE(fs::createDirs(dir_));
    ASSERT_TRUE(fs::writeFileAtomic(dir_ / "a", "a"));
    ASSERT_TRUE(fs::writeFileAtomic(dir_ / "b", "b"));
    auto taken = fs::renameNoReplace(dir_ / "a", dir_ / "b");
    ASSERT_TRUE(taken);
    EXPECT_FALSE(*taken);
    EXPECT_EQ(*fs::readFile(dir_ / "a"), "a");
    EXPECT_EQ(*fs::readFile(dir_ / "b"), "b");
    auto moved = fs::renameNoReplace(dir_ / "a", dir_ / "c");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_FALSE(fs::fileExists(dir_ / "a"));
    EXPECT_EQ(*fs::readFile(dir_ / "c"), "a");
    EXPECT_FALSE(fs::renameNoReplace(dir_ / "gone", dir_ / "d"));
}

TEST_F(FsTest, PrivateFolderIsNewAndOwnerOnly) {
    ASSERT_TRUE(fs::createDirs(dir_, 0755));
    const mode_t old = ::umask(0);
    const Status made = fs::createPrivateDir(dir_ / "p");
    ::umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(modeOf(dir_ / "p"), 0700u);
    // An existing name is never taken over, whoever made it.
    EXPECT_FALSE(fs::createPrivateDir(dir_ / "p"));
    EXPECT_FALSE(fs::createPrivateDir(dir_ / "missing" / "p"));
}

TEST(Log, LinePrefixIsLocalDateAndTime) {
    std::string got;
    log::setSink([&](std::string_view s) { got = std::string(s); });
    log::line("api/connect ok in 1.5s");
    log::setSink({});
    // "2006/01/02 15:04:05 " is 20 characters.
    ASSERT_EQ(got.size(), 20 + std::string("api/connect ok in 1.5s\n").size());
    EXPECT_EQ(got[4], '/');
    EXPECT_EQ(got[7], '/');
    EXPECT_EQ(got[10], ' ');
    EXPECT_EQ(got[13], ':');
    EXPECT_EQ(got.substr(20), "api/connect ok in 1.5s\n");
}

}  // namespace
}  // namespace zelk
