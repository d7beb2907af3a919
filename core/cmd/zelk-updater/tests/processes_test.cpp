#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "processes.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterProcesses, SplitCSV) {
    EXPECT_EQ(splitCSV(" zelk_vpn.exe, xray.exe ,,tun2socks.exe,"),
              (std::vector<std::string>{"zelk_vpn.exe", "xray.exe", "tun2socks.exe"}));
    EXPECT_TRUE(splitCSV(" , ,\t,").empty());
    EXPECT_TRUE(splitCSV("").empty());
}

class FakeTimer final : public Timer {
public:
    Clock::time_point now() override { return t_; }
    void sleep(Clock::duration d) override { t_ += d; }
    Clock::duration elapsed() const { return t_ - Clock::time_point(); }

private:
    Clock::time_point t_{};
};

// Programs that exit at a given time, or when killed if they let themselves be.
class FakeProcesses final : public ProcessControl {
public:
    struct Program {
        std::optional<Clock::duration> exitsAfter;
        bool killable = true;
        bool killed = false;
    };
    FakeProcesses(FakeTimer& timer, std::map<std::string, Program> programs)
        : timer_(timer), programs_(std::move(programs)) {}

    bool isProcessRunning(std::string_view name, const std::filesystem::path&) override {
        auto it = programs_.find(std::string(name));
        if (it == programs_.end() || it->second.killed) return false;
        return !it->second.exitsAfter || timer_.elapsed() < *it->second.exitsAfter;
    }
    Status killProcess(std::string_view name, const std::filesystem::path& appDir) override {
        kills.emplace_back(std::string(name), timer_.elapsed());
        if (!isProcessRunning(name, appDir)) return Error("not found");
        auto& p = programs_[std::string(name)];
        if (!p.killable) return Error("access denied");
        p.killed = true;
        return {};
    }

    std::vector<std::pair<std::string, Clock::duration>> kills;

private:
    FakeTimer& timer_;
    std::map<std::string, Program> programs_;
};

class UpdaterWait : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initLogger(dir_.string()).open); }
    void TearDown() override { closeLogger(); }
    std::string logText() {
        std::ifstream in(dir_ / "logs" / "updater.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    testing::ScratchDir scratch_{"wait"};
    const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(UpdaterWait, ForceCloseComesAtGraceOrTimeoutWhicheverIsFirst) {
    using P = FakeProcesses::Program;
    struct Case {
        const char* what;
        std::chrono::seconds timeout;
        std::map<std::string, P> programs;
        bool ok;
        std::optional<Clock::duration> killAt;  // when the one force-close round happens
        Clock::duration endsBy;
        const char* logged;
    };
    const Case cases[] = {
        {"nothing running", 90s, {}, true, std::nullopt, 0s, ""},
        {"exits on its own", 90s, {{"a.exe", P{2s}}}, true, std::nullopt, 2400ms, ""},
        {"killed after the grace period",
         90s,
         {{"a.exe", P{}}},
         true,
         15300ms,
         15300ms,
         "grace elapsed waiting for processes; attempting force close"},
        {"survives the kill",
         90s,
         {{"a.exe", P{std::nullopt, false}}},
         false,
         15300ms,
         30600ms,
         "grace elapsed waiting for processes; attempting force close"},
        {"short timeout",
         5s,
         {{"a.exe", P{}}},
         true,
         5100ms,
         5100ms,
         "timeout waiting for processes; attempting force close"},
        {"zero timeout", 0s, {{"a.exe", P{}}}, true, 0s, 0s, "timeout waiting for processes; attempting force close"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTimer timer;
        FakeProcesses procs(timer, c.programs);
        const auto st = waitForProcesses({"a.exe", "b.exe"}, dir_, c.timeout, procs, timer);
        EXPECT_EQ(st.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(st.error().message(), "timeout waiting for processes");
        }
        if (c.killAt) {
            // One round over every name, running or not.
            ASSERT_EQ(procs.kills.size(), 2u);
            EXPECT_EQ(procs.kills[0].first, "a.exe");
            EXPECT_EQ(procs.kills[1].first, "b.exe");
            EXPECT_GE(procs.kills[0].second, *c.killAt - 300ms);
            EXPECT_LE(procs.kills[0].second, *c.killAt);
        } else {
            EXPECT_TRUE(procs.kills.empty());
        }
        EXPECT_LE(timer.elapsed(), c.endsBy);
        EXPECT_GE(timer.elapsed(), c.endsBy - 300ms);
        if (*c.logged) {
            EXPECT_NE(logText().find(c.logged), std::string::npos);
        }
    }
    const std::string log = logText();
    EXPECT_NE(log.find(" taskkill a.exe ok\n"), std::string::npos);
    EXPECT_NE(log.find(" taskkill a.exe failed: access denied\n"), std::string::npos);
    EXPECT_NE(log.find(" taskkill b.exe failed: not found\n"), std::string::npos);
}

TEST_F(UpdaterWait, NoNamesNoWait) {
    FakeTimer timer;
    FakeProcesses procs(timer, {{"a.exe", {}}});
    EXPECT_TRUE(waitForProcesses({}, dir_, 90s, procs, timer));
    EXPECT_EQ(timer.elapsed(), 0s);
}

// The stand-in scan finds a real program by its executable's file name, also past the 15
// characters the kernel keeps as its command name, only while it runs from inside the folder it
// is asked about (below it too), and a killed one counts as gone while it is still a zombie of
// its parent. The same program run from another folder is neither seen nor ended.
TEST(UpdaterProcessScan, FindsAndEndsOnlyTheProgramRunningFromTheAppFolder) {
    const std::string name = "zelkvpn-core-" + std::to_string(::getpid()) + ".EXE";
    const testing::ScratchDir scratch("scan");
    const auto app = scratch.path() / "app";
    const auto elsewhere = scratch.path() / "app-other";  // shares the folder's name as a prefix
    for (const auto& dir : {app / "bin", elsewhere}) {
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file("/bin/sleep", dir / name, std::filesystem::copy_options::overwrite_existing);
    }

    auto procs = systemProcessControl();
    const std::string lower = "zelkvpn-core-" + std::to_string(::getpid()) + ".exe";
    EXPECT_FALSE(procs->isProcessRunning(lower, app));
    testing::Child other(elsewhere / name, {"300"}, false);
    ASSERT_TRUE(other.waitUntilRunning(elsewhere / name));
    EXPECT_FALSE(procs->isProcessRunning(lower, app));
    {
        testing::Child sleeper(app / "bin" / name, {"300"}, false);
        ASSERT_TRUE(sleeper.waitUntilRunning(app / "bin" / name));
        EXPECT_TRUE(procs->isProcessRunning(lower, app));
        // The folder as a path through a link names the same programs.
        std::filesystem::create_directory_symlink(app, scratch.path() / "link");
        EXPECT_TRUE(procs->isProcessRunning(lower, scratch.path() / "link"));
        EXPECT_FALSE(procs->isProcessRunning(lower.substr(0, 15), app));
        EXPECT_TRUE(procs->killProcess(lower, app));
        // Not collected yet: a zombie.
        for (int i = 0; i < 500 && procs->isProcessRunning(lower, app); ++i) ::usleep(10'000);
        EXPECT_FALSE(procs->isProcessRunning(lower, app));
        const int status = sleeper.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    const auto again = procs->killProcess(lower, app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no running process named " + lower);
    EXPECT_EQ(::waitpid(other.pid(), nullptr, WNOHANG), 0) << "the program of the other folder was ended";
    EXPECT_TRUE(procs->isProcessRunning(lower, elsewhere));
}

}  // namespace
}  // namespace zelk::updater
