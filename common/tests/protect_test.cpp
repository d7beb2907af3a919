#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/fs/files.h"
#include "common/protect/data_protector.h"

namespace zelk {
namespace {

// Each test runs as a "user" of its own by pointing the per-user data folder elsewhere.
class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = std::filesystem::temp_directory_path() / ("zelk-protect-" + std::to_string(::getpid()));
        std::filesystem::remove_all(base_);
        actAs("alice");
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        std::filesystem::remove_all(base_);
    }
    void actAs(const std::string& user) { ::setenv("XDG_DATA_HOME", (base_ / user).c_str(), 1); }
    std::unique_ptr<DataProtector> protector() { return std::move(makeUserDataProtector().value()); }

    std::filesystem::path base_;
};

TEST_F(ProtectTest, RoundTripAndKeyFileMode) {
    auto p = protector();
    const std::string secret = "{\"userId\":\"3f0c\"}";
    auto blob = p->protect(secret);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("3f0c"), std::string::npos);
    auto back = p->unprotect(*blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, secret);
    const auto key = base_ / "alice" / "zelkvpn" / "user-data.key";
    EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto empty = p->protect("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*p->unprotect(*empty), "");
}

// The key's name, or its folder, a link to another user's key: the protector follows neither,
// so that user's data stays sealed to this one and their key file is left as it was.
TEST_F(ProtectTest, AKeyReachedThroughALinkIsNotUsed) {
    actAs("bob");
    const auto bobs = protector()->protect("bob's secret");
    ASSERT_TRUE(bobs);
    const auto bobKey = base_ / "bob" / "zelkvpn" / "user-data.key";
    const std::string bobKeyBytes = fs::readFile(bobKey).value();
    for (const bool folderLinked : {false, true}) {
        SCOPED_TRACE(folderLinked ? "the key's folder a link" : "the key a link");
        std::filesystem::remove_all(base_ / "alice");
        std::filesystem::create_directories(base_ / "alice");
        if (folderLinked) {
            std::filesystem::create_directory_symlink(bobKey.parent_path(), base_ / "alice" / "zelkvpn");
        } else {
            std::filesystem::create_directories(base_ / "alice" / "zelkvpn");
            std::filesystem::create_symlink(bobKey, base_ / "alice" / "zelkvpn" / "user-data.key");
        }
        actAs("alice");
        auto p = protector();
        EXPECT_FALSE(p->unprotect(*bobs));
        EXPECT_FALSE(p->protect("alice's secret"));
        EXPECT_EQ(fs::readFile(bobKey).value(), bobKeyBytes);
    }
}

TEST_F(ProtectTest, RefusesForeignChangedAndPlainData) {
    auto blob = protector()->protect("payload");
    ASSERT_TRUE(blob);
    std::string changed = *blob;
    changed[changed.size() - 20] ^= 1;
    EXPECT_FALSE(protector()->unprotect(changed));
    EXPECT_FALSE(protector()->unprotect("{\"version\":1}"));
    EXPECT_FALSE(protector()->unprotect(""));
    actAs("bob");
    EXPECT_FALSE(protector()->unprotect(*blob));
}

// The app and the core may both make the key at a first start: whoever loses must encrypt
// with the winner's key, or its data can never be read again.
TEST_F(ProtectTest, TwoProcessesCreatingTheKeyAtOnceShareIt) {
    for (int round = 0; round < 20; ++round) {
        actAs("race-" + std::to_string(round));
        std::vector<std::filesystem::path> blobs;
        std::vector<pid_t> children;
        for (int i = 0; i < 2; ++i) {
            blobs.push_back(base_ / ("blob-" + std::to_string(round) + "-" + std::to_string(i)));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto p = makeUserDataProtector();
                auto blob = p ? (*p)->protect("payload") : Result<std::string>(Error("no protector"));
                const bool ok = blob && fs::writeFileAtomic(blobs.back(), *blob, 0600);
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (const auto& path : blobs) {
            auto blob = fs::readFile(path);
            ASSERT_TRUE(blob);
            auto back = protector()->unprotect(*blob);
            ASSERT_TRUE(back) << "round " << round << ": " << back.error().message();
            EXPECT_EQ(*back, "payload");
        }
    }
}

}  // namespace
}  // namespace zelk
