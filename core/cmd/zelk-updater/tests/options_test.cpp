/*
 * Checks the updater's command-line handling. parseOptions reads flags with one or two dashes into
 * ParsedOptions, whose outcome is Run, Help or Invalid. For Help the error text is the usage
 * alone, with exit code 0. For Invalid it is one line naming the fault followed by the usage, with
 * exit code 2. Parsing stops at the first argument that is not a flag. The last test covers how
 * arguments are quoted into a Windows command line and how the elevated relaunch marks itself.
 */
#include <gtest/gtest.h>

#include "command_line.h"
#include "options.h"

namespace zelk::updater {
namespace {

// Options are listed by name, valued ones with their type word, and a default is shown only where
// it is not zero or empty; the program path is printed as given.
constexpr const char* kUsage =
    "Usage of C:\\Temp\\zelk-updater-1.exe:\n"
    "  -app-dir string\n"
    "    \tapplication directory to update\n"
    "  -current-version string\n"
    "    \tcurrent app version (anti-downgrade)\n"
    "  -elevated\n"
    "    \tinternal flag to avoid elevation loops\n"
    "  -launch string\n"
    "    \texe to launch after update (inside app-dir, relative to it)\n"
    "  -manifest string\n"
    "    \tupdate manifest URL\n"
    "  -timeout int\n"
    "    \tseconds to wait for processes to exit (default 90)\n"
    "  -ui\n"
    "    \tshow updater UI (default true)\n"
    "  -wait-for string\n"
    "    \tcomma-separated process names to wait for (default "
    "\"zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe\")\n";

// A fixed program path keeps the usage header equal to the expected text.
ParsedOptions parse(std::vector<std::string> args) { return parseOptions(args, "C:\\Temp\\zelk-updater-1.exe"); }

TEST(UpdaterOptions, UsageTextAndHelpNames) {
    EXPECT_EQ(usageText("C:\\Temp\\zelk-updater-1.exe"), kUsage);
    // Help wins even after a valid flag and before an undefined one, which is never reported; a
    // value after = on a help flag is accepted too.
    for (const char* help : {"-h", "-help", "--h", "--help", "--help=1"}) {
        const auto r = parse({"--manifest", "m", help, "--bogus"});
        EXPECT_EQ(r.outcome, ParsedOptions::Outcome::Help) << help;
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.errorText, kUsage);
    }
}

TEST(UpdaterOptions, FailuresPrintOneLineThenUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    // Names are case-sensitive. An integer must use the whole text, so an empty value, a trailing
    // underscore or newline, and 08 with a digit past octal all fail, while 2 to the 63rd just
    // overflows the signed 64-bit range. Three dashes or an empty name are bad syntax.
    const Case cases[] = {
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"-manifest=x", "--Manifest=y"}, "flag provided but not defined: -Manifest"},
        {{"--app-dir"}, "flag needs an argument: -app-dir"},
        {{"--timeout"}, "flag needs an argument: -timeout"},
        {{"--timeout", "abc"}, "invalid value \"abc\" for flag -timeout: parse error"},
        {{"--timeout="}, "invalid value \"\" for flag -timeout: parse error"},
        {{"-timeout=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -timeout: value out of range"},
        {{"-timeout=0x1_"}, "invalid value \"0x1_\" for flag -timeout: parse error"},
        {{"-timeout=08"}, "invalid value \"08\" for flag -timeout: parse error"},
        {{"-timeout=1\n"}, "invalid value \"1\\n\" for flag -timeout: parse error"},
        {{"--ui=yes"}, "invalid boolean value \"yes\" for -ui: parse error"},
        {{"--elevated="}, "invalid boolean value \"\" for -elevated: parse error"},
        {{"---ui"}, "bad flag syntax: ---ui"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        ASSERT_EQ(r.outcome, ParsedOptions::Outcome::Invalid) << c.line;
        EXPECT_EQ(r.exitCode(), 2);
        EXPECT_EQ(r.errorText, std::string(c.line) + "\n" + kUsage);
    }
}

TEST(UpdaterOptions, ValueForms) {
    // With no arguments every option takes its default.
    const auto d = parse({});
    ASSERT_EQ(d.outcome, ParsedOptions::Outcome::Run);
    EXPECT_EQ(d.options.waitFor, "zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe");
    EXPECT_EQ(d.options.timeout, 90);
    EXPECT_TRUE(d.options.ui);
    EXPECT_FALSE(d.options.elevated);

    struct IntCase {
        const char* text;
        int64_t value;
    };
    // The prefixes 0x, 0o and 0b pick the base, a bare leading 0 means octal (017 is 15),
    // underscores may separate digits, and the most negative 64-bit value still fits.
    const IntCase ints[] = {{"30", 30}, {"0x1F", 31}, {"0o17", 15},    {"017", 15}, {"0b101", 5},
                            {"-5", -5}, {"+7", 7},    {"1_000", 1000}, {"0", 0},    {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : ints) {
        const auto r = parse({std::string("-timeout=") + c.text});
        ASSERT_EQ(r.outcome, ParsedOptions::Outcome::Run) << c.text << r.errorText;
        EXPECT_EQ(r.options.timeout, c.value) << c.text;
    }
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parse({std::string("--ui=") + t}).options.ui);
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
        EXPECT_FALSE(parse({std::string("--ui=") + f}).options.ui);

    // Here -1 fills --timeout though it starts with a dash, and only the first = splits the
    // manifest flag from its value.
    const auto r = parse({"-manifest=https://x/updates/a?b=c=d", "--app-dir", "--launch", "--timeout", "-1", "--elevated",
                          "-current-version", "1.4.12", "--manifest", "m2", "-wait-for=a.exe"});
    ASSERT_EQ(r.outcome, ParsedOptions::Outcome::Run) << r.errorText;
    EXPECT_EQ(r.options.manifest, "m2");      // the last value counts
    EXPECT_EQ(r.options.appDir, "--launch");  // a text option takes the next argument, whatever it is
    EXPECT_EQ(r.options.timeout, -1);
    EXPECT_TRUE(r.options.elevated);
    EXPECT_EQ(r.options.currentVersion, "1.4.12");
    EXPECT_EQ(r.options.waitFor, "a.exe");
}

TEST(UpdaterOptions, ParsingStopsAtTheFirstNonOption) {
    struct Case {
        std::vector<std::string> args;
        bool ui;
        int64_t timeout;
    };
    // A bare --ui sets true and leaves false as the first non-flag, so --timeout=5 is never read
    // and stays 90. A lone dash also stops parsing, the double dash is consumed as the end mark,
    // and nothing after the stop is checked.
    const Case cases[] = {
        {{"--ui", "false", "--timeout=5"}, true, 90},  // a switch takes a value only after "="
        {{"--timeout=5", "-", "--timeout=6"}, true, 5}, {{"--timeout=5", "--", "--bogus"}, true, 5},
        {{"--timeout=5", "x", "--bogus"}, true, 5},     {{"--ui=false", "--timeout=7"}, false, 7},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        ASSERT_EQ(r.outcome, ParsedOptions::Outcome::Run) << r.errorText;
        EXPECT_EQ(r.options.ui, c.ui);
        EXPECT_EQ(r.options.timeout, c.timeout);
    }
}

TEST(UpdaterCommandLine, WindowsArgumentEncoding) {
    struct Case {
        const char* arg;
        const char* encoded;
    };
    const Case cases[] = {
        {"--app-dir", "--app-dir"},
        {"", "\"\""},
        {"C:\\Program Files\\Zelk VPN", "\"C:\\Program Files\\Zelk VPN\""},
        {"C:\\Zelk VPN\\", "\"C:\\Zelk VPN\\\\\""},
        {"IMAGENAME eq zelk_vpn.exe", "\"IMAGENAME eq zelk_vpn.exe\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"tab\there", "\"tab\there\""},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsArg(c.arg), c.encoded) << c.arg;

    const std::vector<std::string> own = {"--elevated", "--app-dir", "C:\\Zelk VPN\\", "--elevated", "--ui=false"};
    // Every --elevated already present is dropped and one is appended at the end, so the list
    // holds exactly one; other arguments keep their order.
    const auto args = elevatedArgs(own);
    EXPECT_EQ(args, (std::vector<std::string>{"--app-dir", "C:\\Zelk VPN\\", "--ui=false", "--elevated"}));
    // The encoded arguments are joined with single spaces.
    EXPECT_EQ(windowsCommandLine(args), "--app-dir \"C:\\Zelk VPN\\\\\" --ui=false --elevated");
}

}  // namespace
}  // namespace zelk::updater
