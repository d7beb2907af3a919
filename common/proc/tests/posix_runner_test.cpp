#include <gtest/gtest.h>

#include <chrono>

#include "common/proc/posix/posix_command_runner.h"
#include "common/test_support/env_guard.h"

namespace zelk::proc {
namespace {

using namespace std::chrono_literals;

TEST(PosixCommandRunner, MergesOutputAndReportsTheExitCode) {
    PosixCommandRunner runner;
    auto r = runner.run("sh", {"-c", "echo out; echo err 1>&2; echo 'a b'; exit 3"}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 3);
    EXPECT_EQ(r->output, "out\nerr\na b\n");
}

TEST(PosixCommandRunner, PassesEachArgumentWhole) {
    PosixCommandRunner runner;
    auto r = runner.run("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "two words", "", "q\"uote"}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "[two words][][q\"uote]");
}

// A tool runs with the system's environment: the user's PATH entry, their PSModulePath and any
// variable of theirs stay behind, while the simulated host's location passes.
TEST(PosixCommandRunner, ToolsGetTheSystemsEnvironment) {
    test::EnvGuard path("PATH", "/home/u/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin"));
    test::EnvGuard modules("PSModulePath", "/home/u/Documents/WindowsPowerShell/Modules");
    test::EnvGuard own("ZELK_USER_SETTING", "mine");
    test::EnvGuard host("ZELK_WINSIM_STATE", "/var/winsim/host.json");
    PosixCommandRunner runner;
    auto r = runner.run("env", {}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->output.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("ZELK_WINSIM_STATE=/var/winsim/host.json\n"), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find("/home/u"), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find("ZELK_USER_SETTING"), std::string::npos) << r->output;
}

TEST(PosixCommandRunner, KillsAnOverrunningProgramAndItsChildren) {
    PosixCommandRunner runner;
    const auto start = std::chrono::steady_clock::now();
    auto r = runner.run("sh", {"-c", "sleep 30 & sleep 30"}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(PosixCommandRunner, ReportsAProgramThatCannotStart) {
    PosixCommandRunner runner;
    auto r = runner.run("/nonexistent/tool", {}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kStartFailed);
}

TEST(PosixCommandRunner, ReportsABareNameTheSearchPathLacks) {
    PosixCommandRunner runner;
    auto r = runner.run("zelk-no-such-tool", {}, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kStartFailed);
    EXPECT_EQ(r.error().message(), "start zelk-no-such-tool: not found on the search path");
}

}  // namespace
}  // namespace zelk::proc
