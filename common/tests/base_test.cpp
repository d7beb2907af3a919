#include <gtest/gtest.h>

#include <chrono>

#include "common/base/duration.h"
#include "common/base/result.h"
#include "common/base/strings.h"
#include "common/base/time.h"

using namespace std::chrono_literals;

namespace zelk {
namespace {

TEST(Strings, TrimSpaceRemovesAsciiAndUnicodeBlanks) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},            // U+00A0 and U+3000
        {"\xE2\x80\x83 mid \xE2\x80\xA8", "mid"},  // U+2003 and U+2028
        {"\xE2\x80\x99name", "\xE2\x80\x99name"},  // a right quote is not space
        {"   ", ""},
        {"\xFF ", "\xFF"},  // ill-formed bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Strings, QuoteEscapesLikeTheMessageForm) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"xtls-rprx-vision", "\"xtls-rprx-vision\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\x01", "\"\\n\\t\\x01\""},
        {"\xFF", "\"\\xff\""},
        {"Z\xC3\xBCrich", "\"Z\xC3\xBCrich\""},
        {"\xE2\x80\x8B", "\"\\u200b\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Strings, ParseInt64IsStrict) {
    int64_t v = 0;
    EXPECT_TRUE(parseInt64("443", v));
    EXPECT_EQ(v, 443);
    EXPECT_TRUE(parseInt64("-7", v));
    EXPECT_EQ(v, -7);
    EXPECT_TRUE(parseInt64("+8", v));
    EXPECT_EQ(v, 8);
    for (const char* bad : {"", "+", "-", "+-5", " 1", "1 ", "1.0", "0x10", "99999999999999999999"}) {
        EXPECT_FALSE(parseInt64(bad, v)) << bad;
    }
}

TEST(Strings, Utf8Repair) {
    EXPECT_TRUE(isValidUtf8("h\xC3\xA9"));
    EXPECT_FALSE(isValidUtf8("h\xC3"));
    EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_EQ(toValidUtf8("a\xC3(b"), "a\xEF\xBF\xBD(b");
}

TEST(Duration, FormatsLargestUnitFirst) {
    struct Case {
        std::chrono::nanoseconds d;
        std::string out;
    };
    const Case cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {1500ns, "1.5\xC2\xB5s"},
        {850ms, "850ms"},
        {1234567ns, "1.234567ms"},
        {1500ms, "1.5s"},
        {2min + 3500ms, "2m3.5s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3s, "1h2m3s"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.out);
}

TEST(Time, Rfc3339RoundTrips) {
    const char* texts[] = {
        "0001-01-01T00:00:00Z",   "1970-01-01T00:00:00Z",           "2024-02-29T23:59:59.123456789Z",
        "2026-12-14T10:00:00.5Z", "9999-12-31T23:59:59.000000001Z", "1969-12-31T23:59:59.999999999Z",
    };
    for (const char* text : texts) {
        const auto t = parseRFC3339(text);
        ASSERT_TRUE(t) << text;
        EXPECT_EQ(formatRFC3339Nano(*t), text);
    }
    EXPECT_TRUE(Time().isZero());
    EXPECT_EQ(formatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
}

TEST(Time, Rfc3339OffsetsAndRefusals) {
    const auto t = parseRFC3339("2024-01-01T02:30:00.100+02:30");
    ASSERT_TRUE(t);
    EXPECT_EQ(formatRFC3339Nano(*t), "2024-01-01T00:00:00.1Z");
    for (const char* bad :
         {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T24:00:00Z",
          "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00.1234567890Z",
          "2024-1-01T00:00:00Z", "2024-01-01T00:00:00Zx", "", "yesterday"}) {
        EXPECT_FALSE(parseRFC3339(bad)) << bad;
    }
}

TEST(Result, WrapKeepsStepAndCause) {
    const Error cause("connection refused", 7);
    const Error e = Error::wrap("start xray", cause);
    EXPECT_EQ(e.message(), "start xray: connection refused");
    EXPECT_EQ(e.code(), 7);
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "connection refused");
    Result<int> r = Error("bad");
    EXPECT_FALSE(r);
    Result<int> good = 5;
    EXPECT_EQ(*good, 5);
}

}  // namespace
}  // namespace zelk
