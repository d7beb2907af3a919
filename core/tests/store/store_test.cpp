/*
 * Exercises FileStore against a real profiles.dat in a temporary folder for this process. Each
 * test builds a store over path() with the fixture's user data protector. It then checks what
 * SaveAll and LoadAll return, which bytes and permissions end up on disk, and which backup files
 * appear beside the file. SetUp clears the folder and acts as one user by pointing XDG_DATA_HOME
 * under it before it makes the protector, so actAs must run before any store is built for that
 * user. backups() lets tests count moved-aside files by their name pattern.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "common/fs/files.h"
#include "core/store/file_store.h"

namespace zelk::store {
namespace {

namespace fsys = std::filesystem;
using profile::Profile;

// A protector whose facility is gone (the per-user key unreadable, DPAPI unavailable).
class BrokenProtector final : public DataProtector {
public:
    Result<std::string> protect(std::string_view) override { return Error("protector unavailable"); }
    Result<std::string> unprotect(std::string_view) override { return Error("protector unavailable"); }
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid in the name keeps parallel test processes apart; remove_all clears whatever an
        // earlier run with the same pid left behind.
        dir_ = fsys::temp_directory_path() / ("zelk-store-" + std::to_string(::getpid()));
        fsys::remove_all(dir_);
        actAs("alice");
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        fsys::remove_all(dir_);
    }
    // The protector is remade after the variable changes, and the bad-data test relies on this:
    // data protected while acting as bob is later read with alice's protector.
    void actAs(const std::string& user) {
        ::setenv("XDG_DATA_HOME", (dir_ / "users" / user).c_str(), 1);
        protector_ = std::move(makeUserDataProtector().value());
    }
    fsys::path path() const { return dir_ / "data" / "profiles.dat"; }
    // Every entry in the data folder except profiles.dat counts, sorted by name;
    // directory_iterator throws if the folder does not exist, so tests call this only after
    // something has been written there.
    std::vector<std::string> backups() const {
        std::vector<std::string> out;
        for (const auto& e : fsys::directory_iterator(path().parent_path())) {
            const std::string name = e.path().filename().string();
            if (name != "profiles.dat") out.push_back(name);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void writeRaw(const std::string& bytes) {
        fsys::create_directories(path().parent_path());
        // ASSERT_TRUE in a void helper returns only from the helper, so the calling test goes on
        // after a failed write.
        ASSERT_TRUE(fs::writeFileAtomic(path(), bytes, 0600));
    }
    void writeProtected(const std::string& text) { writeRaw(protector_->protect(text).value()); }

    fsys::path dir_;
    std::unique_ptr<DataProtector> protector_;
};

// nanos varies CreatedAt below the second, and the name holds &, < and >, so an equal round trip
// shows both come back unchanged; UpdatedAt is left as the default Time.
Profile sample(const std::string& id, int32_t nanos) {
    Profile p;
    p.ID = id;
    p.Name = "A & <B>";
    p.Country = "Netherlands";
    p.Source = "user";
    p.CreatedAt = Time::fromUnix(1700000000, nanos);
    p.UpdatedAt = Time{};
    p.Tags = {"t"};
    p.Server.Address = "h.example";
    p.Server.Port = 443;
    p.Server.UserID = "b831381d-6324-4d53-ad4f-8cda48b30811";
    p.Server.Transport = "tcp";
    p.Server.Reality.PublicKey = "pbk";
    return p;
}

TEST_F(StoreTest, SaveAndLoadKeepEveryMemberAndOrder) {
    FileStore store(path(), *protector_);
    // The ids are out of order, and the nanos 1, 999999999 and 0 span the nanosecond field, so
    // equality after LoadAll shows that order and full precision are kept.
    const std::vector<Profile> list = {sample("b", 1), sample("a", 999999999), sample("c", 0)};
    ASSERT_TRUE(store.SaveAll(list));
    auto raw = fs::readFile(path());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->find("h.example"), std::string::npos);  // protected, not plain text
    // Masked to the permission bits, the file must be 0600 and its folder 0700.
    EXPECT_EQ(fsys::status(path()).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);
    EXPECT_EQ(fsys::status(path().parent_path()).permissions() & fsys::perms::all, fsys::perms::owner_all);
    auto loaded = store.LoadAll();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, list);
    EXPECT_TRUE(backups().empty());
}

// A save that would make the file larger than asked writes nothing: the file keeps what it had.
TEST_F(StoreTest, SaveOverTheSizeLeavesTheFile) {
    FileStore store(path(), *protector_);
    const std::vector<Profile> one = {sample("a", 1)};
    ASSERT_TRUE(store.SaveAll(one));
    const std::string before = fs::readFile(path()).value();
    Profile big = sample("b", 2);
    // A 4096-byte name alone makes the payload larger than the 4096-byte limit given as SaveAll's
    // second argument.
    big.Name = std::string(4096, 'n');
    const auto refused = store.SaveAll({one[0], big}, 4096);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), kStoreFull);
    EXPECT_EQ(fs::readFile(path()).value(), before);
    EXPECT_TRUE(backups().empty());
    // The test expects a limit equal to the size of the earlier file to accept the same
    // one-profile list again, so a file exactly at the limit is allowed.
    ASSERT_TRUE(store.SaveAll(one, before.size()));
    EXPECT_EQ(store.LoadAll().value(), one);
}

TEST_F(StoreTest, MissingFileIsAnEmptyStore) {
    FileStore store(path(), *protector_);
    auto loaded = store.LoadAll();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->empty());
}

// Each case rewrites the same file and builds a fresh store. The test expects version 2 with an
// array to load, member names in any letter case to match, and null or absent profiles to give an
// empty list. A null entry in the array is expected to be skipped, and no case may leave a backup.
TEST_F(StoreTest, PayloadForms) {
    struct Case {
        const char* text;
        size_t count;
    };
    const Case cases[] = {
        {R"({"version":2,"profiles":[{"id":"x","name":"n"}]})", 1},
        {R"({"Version":1,"PROFILES":[{"id":"x"},{"id":"y"}]})", 2},
        {R"({"version":1,"profiles":null})", 0},
        {R"({"version":1})", 0},
        {R"({"version":1,"profiles":[{"id":"x","server":{"port":443}},null]})", 1},
    };
    for (const auto& c : cases) {
        writeProtected(c.text);
        FileStore store(path(), *protector_);
        auto loaded = store.LoadAll();
        ASSERT_TRUE(loaded) << c.text;
        EXPECT_EQ(loaded->size(), c.count) << c.text;
        EXPECT_TRUE(backups().empty()) << c.text;
    }
}

TEST_F(StoreTest, EmptyListIsWrittenAsEmptyArray) {
    // The exact text fixes two-space indentation and an empty list written as [] rather than null.
    EXPECT_EQ(encodePayload({}), "{\n  \"version\": 1,\n  \"profiles\": []\n}");
}

TEST_F(StoreTest, BadDataIsMovedAsideWithItsReason) {
    // A backup name is profiles.dat, the reason, a stamp to the second and an optional -N that
    // tells apart backups made in the same second.
    const std::regex decryptName(R"(profiles\.dat\.decrypt\.\d{8}-\d{6}(-\d+)?\.bak)");
    const std::regex jsonName(R"(profiles\.dat\.json\.\d{8}-\d{6}(-\d+)?\.bak)");
    // Written by another user: this user's protector refuses it.
    actAs("bob");
    writeProtected(R"({"version":1,"profiles":[]})");
    actAs("alice");
    // Three bad files within one second: each backup keeps its own name.
    for (int i = 0; i < 3; ++i) {
        // Round 0 reads bob's file; rounds 1 and 2 write unprotected text. Each round the file is
        // moved away, so path() no longer exists afterwards.
        if (i > 0) writeRaw("not protected at all " + std::to_string(i));
        FileStore store(path(), *protector_);
        auto loaded = store.LoadAll();
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_TRUE(loaded->empty());
        EXPECT_FALSE(fs::fileExists(path()));
    }
    // Truncated JSON and a top-level array both decrypt but fail as a payload, giving the two json
    // backups: 3 decrypt plus 2 json makes 5.
    writeProtected("{\"version\": 1, \"profiles\": [");
    FileStore store(path(), *protector_);
    ASSERT_TRUE(store.LoadAll());
    writeProtected("[]");
    ASSERT_TRUE(store.LoadAll());

    const auto names = backups();
    ASSERT_EQ(names.size(), 5u);
    int decrypt = 0, parse = 0;
    for (const auto& n : names) {
        decrypt += std::regex_match(n, decryptName);
        parse += std::regex_match(n, jsonName);
    }
    EXPECT_EQ(decrypt, 3);
    EXPECT_EQ(parse, 2);
}

// A list this build cannot read whole (say a newer build's form, then the user rolled back) is
// moved aside as it stands; reading it short would lose the rest at the next save.
TEST_F(StoreTest, PayloadItCannotReadWholeIsMovedAside) {
    const std::regex jsonName(R"(profiles\.dat\.json\.\d{8}-\d{6}(-\d+)?\.bak)");
    // Each case decrypts and parses as JSON but has a member this build does not take whole:
    // profiles not an array, a non-object entry, a port as a string, a time it cannot read.
    const char* const cases[] = {
        R"({"version":2,"profiles":{"items":[{"id":"x"}]}})",
        R"({"version":1,"profiles":"x"})",
        R"({"version":1,"profiles":3})",
        R"({"version":1,"profiles":[{"id":"x"},"y"]})",
        R"({"version":1,"profiles":[{"id":"x","server":{"address":"h","port":"443"}}]})",
        R"({"version":1,"profiles":[{"id":"x","createdAt":"yesterday"}]})",
    };
    for (const char* text : cases) {
        writeProtected(text);
        const std::string original = fs::readFile(path()).value();
        FileStore store(path(), *protector_);
        auto loaded = store.LoadAll();
        ASSERT_TRUE(loaded) << text;
        EXPECT_TRUE(loaded->empty()) << text;
        // The start-up then saves the presets; the moved file stays as it was.
        ASSERT_TRUE(store.SaveAll({sample("preset", 0)}));
        const auto names = backups();
        EXPECT_EQ(names.size(), 1u) << text;
        // Skipping the rest avoids indexing names when the count is wrong.
        if (names.size() != 1) continue;
        EXPECT_TRUE(std::regex_match(names[0], jsonName)) << names[0];
        // The backup must hold exactly the protected bytes that were on disk, not a re-encoded
        // form.
        EXPECT_EQ(fs::readFile(path().parent_path() / names[0]).value(), original) << text;
        // Removed so the next case again expects exactly one backup.
        fsys::remove(path().parent_path() / names[0]);
    }
}

// A machine that cannot unprotect anything is not a damaged file: the store reports it
// instead of moving the user's profiles away.
TEST_F(StoreTest, BrokenProtectorIsAnErrorAndTheFileStays) {
    writeProtected(R"({"version":1,"profiles":[]})");
    BrokenProtector broken;
    FileStore store(path(), broken);
    auto loaded = store.LoadAll();
    ASSERT_FALSE(loaded);
    // The store's message prefixes the protector's own error with "decrypt failed: ".
    EXPECT_EQ(loaded.error().message(), "decrypt failed: protector unavailable");
    EXPECT_TRUE(fs::fileExists(path()));
    EXPECT_TRUE(backups().empty());

    const auto before = fs::readFile(path()).value();
    // Saving through the same broken protector also fails, and the old bytes stay.
    EXPECT_FALSE(store.SaveAll({sample("a", 0)}));
    EXPECT_EQ(fs::readFile(path()).value(), before);
}

TEST_F(StoreTest, UnreadableFileIsAnError) {
    // A folder at the file's path is neither missing nor bad data: the test expects an error and
    // the folder left in place, not moved aside.
    fsys::create_directories(path());  // a folder where the file should be
    FileStore store(path(), *protector_);
    EXPECT_FALSE(store.LoadAll());
    EXPECT_TRUE(fsys::is_directory(path()));
}

}  // namespace
}  // namespace zelk::store
