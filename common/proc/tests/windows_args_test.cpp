#include <gtest/gtest.h>

#include "common/proc/windows_args.h"

namespace zelk::proc {
namespace {

TEST(WindowsArgs, QuotesOnlyWhatNeedsIt) {
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"interface", "interface"},           {"", "\"\""},
        {"Wi-Fi 2", "\"Wi-Fi 2\""},           {"a\tb", "\"a\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""}, {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},   {"C:\\no-blank\\", "C:\\no-blank\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
}

// Every argument of up to four characters over the characters that matter to the rules comes
// back unchanged from a round trip through the command line.
TEST(WindowsArgs, RoundTripThroughTheSplitter) {
    const std::string alphabet = "a \"\\";
    std::vector<std::string> args{""};
    for (size_t len = 1, begin = 0; len <= 4; ++len) {
        const size_t end = args.size();
        for (size_t i = begin; i < end; ++i) {
            for (char c : alphabet) args.push_back(args[i] + c);
        }
        begin = end;
    }
    for (const auto& a : args) {
        const std::vector<std::string> one{a, "tail"};
        EXPECT_EQ(splitWindowsArgs(buildWindowsArgs(one, false)), one) << "[" << a << "]";
    }
    const std::vector<std::string> all(args.begin(), args.end());
    const auto line = buildWindowsCommandLine("C:\\Windows\\System32\\route.exe", all);
    const auto back = splitWindowsCommandLine(line);
    ASSERT_EQ(back.size(), all.size() + 1);
    EXPECT_EQ(back[0], "C:\\Windows\\System32\\route.exe");
    EXPECT_EQ(std::vector<std::string>(back.begin() + 1, back.end()), all);
}

TEST(WindowsArgs, SplitterFollowsTheRuntimeRules) {
    const struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"a  b\tc", {"a", "b", "c"}},
        {"\"a b\"c d", {"a bc", "d"}},
        {"a\\\\b", {"a\\\\b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"a\"\"b\"", {"a\"b"}},
        {"name=\"Wi-Fi 2\" static", {"name=Wi-Fi 2", "static"}},
        {"\"unterminated arg", {"unterminated arg"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(splitWindowsArgs(c.line), c.args) << c.line;

    const auto withProgram = splitWindowsCommandLine("\"C:\\Program Files\\x\\\" a");
    EXPECT_EQ(withProgram, (std::vector<std::string>{"C:\\Program Files\\x\\", "a"}));
}

// netsh reads name="X Y" itself; any other program gets the usual quoting of the same text.
TEST(WindowsArgs, NetshNamesStayLiteral) {
    const std::vector<std::string> args{"interface", "ip", "set", "address", "name=\"Wi-Fi 2\"", "static"};
    EXPECT_EQ(buildWindowsCommandLine("netsh", args), "netsh interface ip set address name=\"Wi-Fi 2\" static");
    EXPECT_EQ(splitWindowsCommandLine(buildWindowsCommandLine("C:\\Windows\\System32\\NETSH.EXE", args))[5], "name=Wi-Fi 2");
    EXPECT_EQ(buildWindowsCommandLine("route", {"name=\"a b\""}), "route \"name=\\\"a b\\\"\"");

    EXPECT_TRUE(isNetshLiteral("newname=\"Bob’s LAN\""));
    EXPECT_TRUE(isNetshLiteral("name=\"\""));
    EXPECT_FALSE(isNetshLiteral("name=Wi-Fi"));
    EXPECT_FALSE(isNetshLiteral("name=\"a\"b\""));
    EXPECT_FALSE(isNetshLiteral("name=\"ends\\\""));
    EXPECT_FALSE(isNetshLiteral("mtu-1=\"x\""));
    EXPECT_FALSE(isNetshLiteral("=\"x\""));
}

}  // namespace
}  // namespace zelk::proc
