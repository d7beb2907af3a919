#include <gtest/gtest.h>

#include <chrono>

#include "common/proc/posix/posix_command_runner.h"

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
