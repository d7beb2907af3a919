/*
 * Tests parse_uuid, validate_uuid and uuid_to_string together. Every accepted spelling of one id
 * must parse to the same 16 bytes, and every refusal must be an InvalidConfig error with an exact
 * message. The cases show how parsing works. Surrounding ASCII and Unicode whitespace is trimmed
 * and dashes are dropped wherever they stand. The length is then counted in bytes and checked
 * before any hex digit. The all-zero and all-0xFF values are refused only after the hex has
 * parsed.
 */
#include "engine/src/support/uuid.h"

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

// The bytes every spelling in AcceptsEveryWrittenFormOfOneId must give, in the same order as the
// hex digit pairs of those spellings.
const Uuid kId = {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00};

TEST(ParseUuidTest, AcceptsEveryWrittenFormOfOneId) {
    const char* forms[] = {
        "550e8400-e29b-41d4-a716-446655440000",
        "550e8400e29b41d4a716446655440000",
        "550E8400-E29B-41D4-A716-446655440000",
        "  \t550e8400-e29b-41d4-a716-446655440000\n",
        "\xE3\x80\x80"
        "550e8400-e29b-41d4-a716-446655440000"
        "\xC2\xA0",  // U+3000 ... U+00A0
        "-550e-8400e29b41d4a7164466-55440000--",
    };
    for (const char* text : forms) {
        SCOPED_TRACE(text);
        auto id = parse_uuid(text);
        ASSERT_TRUE(id.ok()) << id.error().message();
        EXPECT_EQ(*id, kId);
    }
}

TEST(ParseUuidTest, RefusesWithItsMessages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The length check runs before the hex check, so "...000 x" fails on its 33 characters, not on
    // the 'x'. An inner space in an otherwise 32-character string passes the length check and then
    // fails as hex at 0-based index 29.
    const Case cases[] = {
        {"550e8400e29b41d4a71644665544000", "Invalid UUID length: expected 32 hex characters, got 31"},
        {"", "Invalid UUID length: expected 32 hex characters, got 0"},
        // A non-ASCII character counts with all its bytes.
        {"550e8400e29b41d4a71644665544000\xC3\xA9", "Invalid UUID length: expected 32 hex characters, got 33"},
        {"550e8g00-e29b-41d4-a716-446655440000", "Invalid UUID hex: Invalid character 'g' at position 5"},
        {"550e8400e29b41d4a71644665544000 x", "Invalid UUID length: expected 32 hex characters, got 33"},
        {"550e8400e29b41d4a716446655440 00", "Invalid UUID hex: Invalid character ' ' at position 29"},
        {"00000000-0000-0000-0000-000000000000", "UUID cannot be all zeros"},
        {"00000000000000000000000000000000", "UUID cannot be all zeros"},
        {"ffffffffffffffffffffffffffffffff", "UUID cannot be all 0xFF"},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "UUID cannot be all 0xFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = parse_uuid(c.text);
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().kind(), ErrorKind::InvalidConfig);
        EXPECT_EQ(id.error().text(), c.message);
    }
}

TEST(ParseUuidTest, NamesANonAsciiByteByItsLatin1Character) {
    // 0xC3 0xA9 is "é"; the decoder stops at its first byte, the Latin-1 character U+00C3.
    auto id = parse_uuid(
        "550e8400e29b41d4a716446655440\xC3\xA9"
        "0");
    ASSERT_FALSE(id.ok());
    // The stray byte is named as the Latin-1 character it stands for, written back in UTF-8, so
    // one input byte shows as two bytes in the message.
    EXPECT_EQ(id.error().text(), "Invalid UUID hex: Invalid character '\xC3\x83' at position 29");
}

TEST(ValidateUuidTest, RefusesOnlyAllZeroAndAllOnes) {
    EXPECT_TRUE(validate_uuid(kId).ok());
    Uuid zeros{};
    EXPECT_EQ(validate_uuid(zeros).error().text(), "UUID cannot be all zeros");
    // Left uninitialised until fill sets all 16 bytes.
    Uuid ones;
    ones.fill(0xFF);
    EXPECT_EQ(validate_uuid(ones).error().text(), "UUID cannot be all 0xFF");
    // Changing only the last byte to 0xFE makes the id acceptable: only the exact all-ones value
    // is refused, not ids that are mostly 0xFF.
    ones[15] = 0xFE;
    EXPECT_TRUE(validate_uuid(ones).ok());
}

TEST(UuidToStringTest, WritesLowerCaseGroups) {
    EXPECT_EQ(uuid_to_string(kId), "550e8400-e29b-41d4-a716-446655440000");
    // Parsing upper-case digits and printing them back shows that the output is lower case
    // whatever case went in, grouped 8-4-4-4-12.
    auto upper = parse_uuid("ABCDEF0123456789ABCDEF0123456789");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(uuid_to_string(*upper), "abcdef01-2345-6789-abcd-ef0123456789");
}

}  // namespace
}  // namespace zelk::engine
