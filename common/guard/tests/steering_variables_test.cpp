#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/guard/steering_variables.h"

namespace zelk::guard {
namespace {

// Each variable a user could point at a folder of DLLs is gone afterwards; the rest of the
// environment (the display, the development CA the Linux build trusts) stays.
TEST(SteeringVariables, AreDroppedAndNothingElse) {
    for (const std::string_view name : kSteeringVariables) {
        ASSERT_EQ(::setenv(std::string(name).c_str(), "/home/user/plugins", 1), 0);
    }
    ASSERT_EQ(::setenv("ZELK_TEST_KEPT", "kept", 1), 0);
    dropSteeringVariables();
    for (const std::string_view name : kSteeringVariables) {
        EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
    }
    ASSERT_NE(std::getenv("ZELK_TEST_KEPT"), nullptr);
    EXPECT_EQ(std::string(std::getenv("ZELK_TEST_KEPT")), "kept");
    ::unsetenv("ZELK_TEST_KEPT");
}

}  // namespace
}  // namespace zelk::guard
