/*
 * Runs utf8_error over a table of strings: valid text, including one holding a NUL byte, gives no
 * fault, and each malformed string gives a message naming the first bad sequence, how many of its
 * bytes were read, and its offset.
 */
#include "engine/src/support/utf8.h"

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

TEST(Utf8ErrorTest, NamesTheFirstFaultAndItsOffset) {
    struct Case {
        std::string text;
        std::optional<std::string> fault;
    };
    // The byte count is how far a sequence got before it failed: \xE2\x82 followed by 'x' reports
    // 2, while a lead byte whose very next byte is out of range reports 1; a string that simply
    // ends mid-sequence is reported as incomplete instead.
    const Case cases[] = {
        {"plain", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
        {std::string("a\0b", 3), std::nullopt},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},         // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf8_error(c.text), c.fault);
    }
}

}  // namespace
}  // namespace zelk::engine
