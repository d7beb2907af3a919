#include "engine/src/ffi/c_text.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

TEST(CStrToStringTest, RefusesNullAndMalformedText) {
    auto null = c_str_to_string(nullptr);
    ASSERT_FALSE(null.ok());
    EXPECT_EQ(null.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(null.error().text(), "Null pointer");

    auto bad = c_str_to_string("ok\xFF");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidParameter);
    EXPECT_EQ(bad.error().text(), "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");

    // The text ends at its first NUL.
    const char with_nul[] = "a\xC3\xA9\0\xFF";
    auto good = c_str_to_string(with_nul);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, "a\xC3\xA9");
}

TEST(NewCStringTest, CopiesAndRefusesEmbeddedNul) {
    char* copy = new_c_string("0.1.0");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "0.1.0");
    std::free(copy);
    EXPECT_EQ(new_c_string(std::string_view("a\0b", 3)), nullptr);
}

}  // namespace
}  // namespace zelk::engine
