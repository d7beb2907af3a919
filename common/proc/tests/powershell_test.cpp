#include <gtest/gtest.h>

#include "common/proc/powershell.h"

namespace zelk::proc {
namespace {

TEST(PowerShellQuoting, DoublesEverySingleQuoteCharacter) {
    const struct {
        const char* value;
        const char* quoted;
    } cases[] = {
        {"Wi-Fi", "'Wi-Fi'"},
        {"", "''"},
        {"it's", "'it''s'"},
        {"Bob\u2019s LAN", "'Bob\u2019\u2019s LAN'"},
        {"\u2018a\u2019 \u201Ab\u201B", "'\u2018\u2018a\u2019\u2019 \u201A\u201Ab\u201B\u201B'"},
        {"\"double\" $x `y", "'\"double\" $x `y'"},
        {"\u201Cnot single\u201D", "'\u201Cnot single\u201D'"},
    };
    for (const auto& c : cases) {
        auto q = psQuote(c.value);
        ASSERT_TRUE(q) << c.value;
        EXPECT_EQ(*q, c.quoted);
    }
}

TEST(PowerShellQuoting, RefusesControlCharactersAndBrokenText) {
    for (const char* bad : {"a\nb", "a\rb", "tab\there", "nul\x01", "del\x7f", "c1\xc2\x85", "bad\xff"}) {
        EXPECT_FALSE(psQuote(bad)) << bad;
    }
    EXPECT_FALSE(formatPSArray({"1.1.1.1", "8.8.8.8\n; Remove-Item"}));
}

TEST(PowerShellQuoting, ArraysTrimAndDropEmptyValues) {
    EXPECT_EQ(*formatPSArray({"1.1.1.1", "8.8.8.8"}), "@('1.1.1.1','8.8.8.8')");
    EXPECT_EQ(*formatPSArray({" 1.1.1.1 ", "", "  "}), "@('1.1.1.1')");
    EXPECT_EQ(*formatPSArray({}), "@()");
    EXPECT_EQ(*formatPSArray({"it's"}), "@('it''s')");
}

TEST(PowerShellQuoting, LikePatternsMatchOnlyThemselves) {
    EXPECT_EQ(psLikeLiteral("ZelkVPN"), "ZelkVPN");
    EXPECT_EQ(psLikeLiteral("a*b?[c]`"), "a`*b`?`[c`]``");
}

}  // namespace
}  // namespace zelk::proc
