#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelk
