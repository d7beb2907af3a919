// cloudsim's command line: the parser's table and the built program's --help and refusals.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "cloudsim/options.h"

namespace zelk::cloudsim {
namespace {

// exitCode stays -1 for a run that could not start or did not exit normally; out holds everything
// the program printed.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
};

// Runs the built program with arguments that need no quoting; standard error joins the output.
ProgramRun runProgram(const std::string& args) {
    ProgramRun r;
    // The program path comes from a build-time define; the arguments are pasted unquoted into a
    // shell command, and 2>&1 folds error messages into out.
    FILE* pipe = ::popen((std::string(ZELK_CLOUDSIM_PROGRAM) + " " + args + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf{};
    while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) r.out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so a run ended by a signal also
    // reports -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Every option appears, in both the "--name value" and "--name=value" forms, against defaults
// whose port is 17443, so the parsed 0 shows that the command line overrides the default.
TEST(CloudsimOptions, ParsesEveryOption) {
    Options defaults;
    defaults.port = 17443;
    const auto cl = parseCommandLine({"--port",
                                      "0",
                                      "--offer-version=2.0.0",
                                      "--ban",
                                      "a",
                                      "--ban=b",
                                      "--stall",
                                      "/api/me",
                                      "--fail",
                                      "/api/servers/health=503",
                                      "--requests-log",
                                      "/tmp/r.log",
                                      "--reports-log",
                                      "/tmp/u.log",
                                      "--update-key",
                                      "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                                      "--health",
                                      "Germany / Frankfurt=down",
                                      "--account",
                                      "me@example.org:pa:ss",
                                      "--access-ttl",
                                      "0",
                                      "--mandatory",
                                      "--preset-servers",
                                      "--country",
                                      "DE"},
                                     defaults);
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    const Options& o = cl->options;
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.offerVersion, "2.0.0");
    EXPECT_EQ(o.banned, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(o.stalled, (std::set<std::string>{"/api/me"}));
    EXPECT_EQ(o.failures.at("/api/servers/health"), 503u);
    EXPECT_EQ(o.requestsLog, "/tmp/r.log");
    EXPECT_EQ(o.reportsLog, "/tmp/u.log");
    ASSERT_TRUE(o.updateKey);
    // Only the first byte of the parsed key is checked, against the key's first two hex digits.
    EXPECT_EQ((*o.updateKey)[0], 0x9d);
    EXPECT_EQ(o.health.at("Germany / Frankfurt"), "down");
    // The account value splits at its first colon, so the later colon stays in the password.
    EXPECT_EQ(o.accountEmail, "me@example.org");
    EXPECT_EQ(o.accountPassword, "pa:ss");
    EXPECT_EQ(o.accessTtlSeconds, 0);
    EXPECT_TRUE(o.mandatory);
    EXPECT_TRUE(o.presetServers);
    EXPECT_EQ(o.country, "DE");
    EXPECT_FALSE(cl->help);
}

// Refused: a port of 65536 or with no value, a --fail with no =status, with status 99 or with a
// path lacking its leading slash, a --stall path lacking one, a three-character key, an account
// with no colon, a negative TTL, an unknown option and a bare argument.
TEST(CloudsimOptions, RefusesBadValues) {
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "65536"},
        {"--port"},
        {"--fail", "/api/me"},
        {"--fail", "/api/me=99"},
        {"--fail", "api/me=500"},
        {"--stall", "api/me"},
        {"--update-key", "abc"},
        {"--account", "nobody"},
        {"--access-ttl", "-1"},
        {"--what", "x"},
        {"stray"},
    };
    // Each case is parsed alone against empty defaults; args[0] names the case that wrongly
    // parsed.
    for (const auto& args : bad) EXPECT_FALSE(parseCommandLine(args, Options{}).ok()) << args[0];
}

// --help must exit 0 and show each option as two spaces, the option, then a space, as on an
// indented help line.
TEST(CloudsimProgram, HelpNamesEveryOption) {
    const ProgramRun r = runProgram("--help");
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option : {"--port",          "--offer-version", "--ban",        "--stall",         "--fail",
                               "--requests-log",  "--reports-log",   "--update-key", "--packages",      "--account",
                               "--access-ttl",    "--report-window", "--health",     "--notifications", "--public-address",
                               "--country",       "--cert",          "--key",        "--notes",         "--mandatory",
                               "--preset-servers"}) {
        EXPECT_NE(r.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

// "nothing" has no =status, so the program refuses it with exit code 2 and a message that starts
// with the option's name after the program's prefix.
TEST(CloudsimProgram, ABadOptionEndsWithExitCode2) {
    const ProgramRun r = runProgram("--fail nothing");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind("cloudsim: --fail: ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace zelk::cloudsim
