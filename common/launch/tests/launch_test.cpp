#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/launch/process_launcher.h"
#include "common/test_support/env_guard.h"
#include "common/test_support/eventually.h"

namespace zelk::launch {
namespace {

using namespace std::chrono_literals;
using test::eventually;

std::unique_ptr<Process> startOk(ProcessLauncher& l, LaunchSpec launchSpec) {
    auto p = l.start(launchSpec);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
    return p.ok() ? std::move(*p) : nullptr;
}

LaunchSpec shell(std::string script, Output out = Output::Capture) {
    return {"/bin/sh", {"-c", std::move(script)}, {}, out};
}

// A process that is gone or a zombie (no one reaps orphans in some containers).
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
    return eventually([pid] { return gone(pid); }, limit, 10ms);
}

TEST(Launcher, HowProgramsEnd) {
    struct Case {
        const char* name;
        LaunchSpec launchSpec;
        std::string output;
        std::string error;  // "" for success
    };
    const Case cases[] = {
        {"both streams in order", shell("echo out; echo err >&2; echo again"), "out\nerr\nagain\n", ""},
        {"exit code", shell("echo bye; exit 3"), "bye\n", "exit status 3"},
        {"discarded output", shell("echo hidden; exit 0", Output::Discard), "", ""},
        {"killed by a signal", shell("kill -9 $$"), "", "signal: killed"},
        {"no standard input", shell("cat; echo read-done"), "read-done\n", ""},
    };
    auto launcher = makeSystemLauncher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = startOk(*launcher, c.launchSpec);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->wait(10s));
        EXPECT_TRUE(p->exited());
        EXPECT_EQ(p->output(), c.output);
        const Status st = p->exitError();
        EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    }
}

TEST(Launcher, ExitCodesReadAsShellsReportThem) {
    struct Case {
        const char* script;
        int64_t code;
    };
    const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + SIGKILL}, {"kill -15 $$", 128 + SIGTERM}};
    auto launcher = makeSystemLauncher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto p = startOk(*launcher, shell(c.script));
        ASSERT_TRUE(p && p->wait(10s));
        EXPECT_EQ(p->exitCode(), c.code);
    }
}

TEST(Launcher, StartFailuresNameThePathAndTheReason) {
    auto launcher = makeSystemLauncher();
    auto missing = launcher->start({"/nonexistent/xray.exe", {"run"}, {}, Output::Discard});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "exec /nonexistent/xray.exe: No such file or directory");

    auto badDir = launcher->start({"/bin/true", {}, "/nonexistent-dir", Output::Discard});
    ASSERT_FALSE(badDir.ok());
    EXPECT_EQ(badDir.error().message(), "chdir /nonexistent-dir: No such file or directory");
}

TEST(Launcher, RunsInTheGivenFolderWithArgumentsUntouched) {
    const auto dir = std::filesystem::temp_directory_path() / ("launch-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto launcher = makeSystemLauncher();
    auto p = startOk(*launcher, {"/bin/sh", {"-c", "pwd; printf '[%s]' \"$1\"", "sh", "a \"b\" c"}, dir, Output::Capture});
    ASSERT_TRUE(p && p->wait(10s));
    EXPECT_EQ(p->output(), dir.string() + "\n[a \"b\" c]");
    std::filesystem::remove_all(dir);
}

// What a program started with each choice finds in its environment, printed by a real env(1),
// while this process carries what a user may set: a PATH entry and a PSModulePath of their own,
// a variable of theirs, and the folders of their profile. The system's choice keeps only what
// stands for Windows itself; the core's adds the user's folders; a hand-over takes it all.
TEST(Launcher, AProgramFindsTheEnvironmentItsStarterChose) {
    const std::string userPath = "/home/u/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin");
    test::EnvGuard path("PATH", userPath);
    test::EnvGuard modules("PSModulePath", "/home/u/Documents/WindowsPowerShell/Modules");
    test::EnvGuard own("ZELK_USER_SETTING", "mine");
    test::EnvGuard appData("APPDATA", "/home/u/appdata");
    test::EnvGuard home("HOME", "/home/u");
    test::EnvGuard host("ZELK_WINSIM_STATE", "/var/winsim/host.json");
    test::EnvGuard programData("PROGRAMDATA", "/var/programdata");
    const std::string systemPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    const std::set<std::string> systemNames = {"PATH",         "ZELK_WINSIM_STATE", "PROGRAMDATA",
                                               "ASAN_OPTIONS", "LSAN_OPTIONS",      "UBSAN_OPTIONS"};
    struct Case {
        const char* name;
        Environment choice;
        std::set<std::string> names;  // every variable's name is one of these (empty: any)
        std::vector<std::string> present;
        std::vector<std::string> absent;  // names
    };
    std::set<std::string> withFolders = systemNames;
    withFolders.insert({"APPDATA", "HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"});
    const Case cases[] = {
        {"system",
         Environment::System,
         systemNames,
         {systemPath, "ZELK_WINSIM_STATE=/var/winsim/host.json", "PROGRAMDATA=/var/programdata"},
         {"PSModulePath", "ZELK_USER_SETTING", "APPDATA", "HOME"}},
        {"system and the user's folders",
         Environment::SystemAndUserFolders,
         withFolders,
         {systemPath, "ZELK_WINSIM_STATE=/var/winsim/host.json", "APPDATA=/home/u/appdata", "HOME=/home/u"},
         {"PSModulePath", "ZELK_USER_SETTING"}},
        {"inherited",
         Environment::Inherit,
         {},
         {"PATH=" + userPath, "PSModulePath=/home/u/Documents/WindowsPowerShell/Modules", "ZELK_USER_SETTING=mine"},
         {}},
    };
    auto launcher = makeSystemLauncher();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchSpec launchSpec{"/usr/bin/env", {}, {}, Output::Capture};
        launchSpec.environment = c.choice;
        auto p = startOk(*launcher, launchSpec);
        ASSERT_TRUE(p && p->wait(10s));
        std::vector<std::string> lines;
        std::istringstream out(p->output());
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        EXPECT_EQ(lines, childEnvironment(c.choice));
        for (const auto& line : lines) {
            const std::string name = line.substr(0, line.find('='));
            if (!c.names.empty()) {
                EXPECT_TRUE(c.names.count(name)) << line;
            }
            for (const auto& absent : c.absent) EXPECT_NE(name, absent);
        }
        for (const auto& want : c.present) EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
}

TEST(Launcher, WaitsAreBoundedAndKillEnds) {
    auto launcher = makeSystemLauncher();
    auto p = startOk(*launcher, shell("echo $$; exec sleep 60"));
    ASSERT_TRUE(p);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(p->wait(100ms));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(p->exited());
    EXPECT_TRUE(p->exitError().ok());

    p->kill();
    ASSERT_TRUE(p->wait(5s));
    EXPECT_EQ(p->exitError().error().message(), "signal: killed");
    p->kill();  // a second kill after the end does nothing
}

TEST(Launcher, OnExitRunsOnceBeforeAndAfterTheEnd) {
    auto launcher = makeSystemLauncher();
    auto p = startOk(*launcher, shell("read x < /dev/null; sleep 0.2; echo done"));
    ASSERT_TRUE(p);
    std::atomic<int> calls{0};
    std::string seenOutput;
    p->onExit([&] {
        seenOutput = p->output();  // the output is complete when the callback runs
        ++calls;
    });
    ASSERT_TRUE(p->wait(10s));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seenOutput, "done\n");

    bool late = false;
    p->onExit([&] { late = true; });
    EXPECT_TRUE(late);
}

TEST(Launcher, DroppingTheHandleEndsTheProgram) {
    auto launcher = makeSystemLauncher();
    auto p = startOk(*launcher, shell("echo $$; exec sleep 60"));
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return !p->output().empty(); }, 1min, 5ms));
    const pid_t pid = std::stoi(p->output());
    p.reset();
    EXPECT_TRUE(gone(pid));
}

// The probe's child, once the probe has printed its process id.
pid_t probeChild(Process& probe) {
    (void)eventually([&] { return probe.output().find('\n') != std::string::npos; }, 10s, 10ms);
    const std::string out = probe.output();
    return out.find('\n') == std::string::npos ? -1 : std::stoi(out);
}

// A program started through the launcher dies with the process that started it, even when that
// process is killed and never runs a destructor.
TEST(Launcher, ChildrenDieWithTheirParent) {
    auto launcher = makeSystemLauncher();
    // Started from a short-lived thread: the parent-death signal must not follow that thread.
    std::unique_ptr<Process> probe;
    std::thread([&] { probe = startOk(*launcher, {LAUNCH_PROBE, {}, {}, Output::Capture}); }).join();
    ASSERT_TRUE(probe);
    const pid_t grandchild = probeChild(*probe);
    ASSERT_GT(grandchild, 0) << probe->output();
    EXPECT_FALSE(gone(grandchild));
    // Left in the starter's session.
    EXPECT_EQ(::getsid(grandchild), ::getsid(0));

    probe->kill();
    ASSERT_TRUE(probe->wait(5s));
    EXPECT_TRUE(goneWithin(grandchild, 5s));
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

// A program whose tree ends with it takes the programs it started along when it is killed, and
// leads a group of its own for that.
TEST(Launcher, KillingATreeEndsWhatTheProgramStarted) {
    auto launcher = makeSystemLauncher();
    LaunchSpec spec = shell("sleep 60 & echo $!; wait");
    spec.killTree = true;
    auto p = startOk(*launcher, spec);
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return p->output().find('\n') != std::string::npos; }, 1min, 5ms));
    const pid_t sleeper = std::stoi(p->output());
    EXPECT_EQ(::getpgid(sleeper), static_cast<pid_t>(p->id()));
    EXPECT_EQ(::getsid(sleeper), ::getsid(0)) << "a group, not a session of its own";

    p->kill();
    ASSERT_TRUE(p->wait(10s));
    EXPECT_TRUE(goneWithin(sleeper, 10s));
    if (!gone(sleeper)) ::kill(sleeper, SIGKILL);
}

// A program started to outlive its starter is neither ended with its handle nor when the
// starter is killed, and takes no hang-up from the starter's terminal.
TEST(Launcher, AProgramStartedToOutliveItsStarterKeepsRunning) {
    auto launcher = makeSystemLauncher();
    auto probe = startOk(*launcher, {LAUNCH_PROBE, {"outlive"}, {}, Output::Capture});
    ASSERT_TRUE(probe);
    const pid_t grandchild = probeChild(*probe);
    ASSERT_GT(grandchild, 0) << probe->output();
    EXPECT_EQ(::getsid(grandchild), grandchild) << "not a session of its own";

    probe->kill();
    ASSERT_TRUE(probe->wait(5s));
    // The probe has been reaped, so a parent-death signal would have been sent; a second is
    // ample for a killed program to be gone.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(gone(grandchild));
    ::kill(grandchild, SIGKILL);

    auto p = startOk(*launcher, {"/bin/sh", {"-c", "echo $$; exec sleep 60"}, {}, Output::Capture, ParentEnd::Outlive});
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return p->output().find('\n') != std::string::npos; }, 1min, 5ms));
    const pid_t pid = std::stoi(p->output());
    p.reset();
    EXPECT_FALSE(gone(pid));
    ::kill(pid, SIGKILL);
}

// A program that puts things in order before it ends is asked to (SIGTERM) when its starter is
// killed, and a terminal's signals for the starter's group never reach it.
TEST(Launcher, AProgramAskedToEndHearsOfItsParentsDeath) {
    const auto mark = std::filesystem::temp_directory_path() / ("launch-ask-" + std::to_string(getpid()));
    std::filesystem::remove(mark);
    auto launcher = makeSystemLauncher();
    auto probe = startOk(*launcher, {LAUNCH_PROBE, {"ask", mark.string()}, {}, Output::Capture});
    ASSERT_TRUE(probe);
    const pid_t grandchild = probeChild(*probe);
    ASSERT_GT(grandchild, 0) << probe->output();
    EXPECT_EQ(::getsid(grandchild), grandchild) << "not a session of its own";
    EXPECT_NE(::getpgid(grandchild), ::getpgid(0));

    probe->kill();
    ASSERT_TRUE(probe->wait(5s));
    EXPECT_TRUE(goneWithin(grandchild, 10s));
    std::ifstream in(mark);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "TERM");
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
    std::filesystem::remove(mark);
}

// What the kernel says of one thread of this process.
std::string taskFile(const std::string& tid, const char* file) {
    std::ifstream in("/proc/self/task/" + tid + "/" + file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

long contextSwitches(const std::string& tid) {
    long total = 0;
    std::istringstream status(taskFile(tid, "status"));
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    }
    return total;
}

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
    return ids;
}

// A watcher that looked on a timer would wake while the program sits still; it must sleep until
// the program writes or ends, and then see the end.
TEST(Launcher, TheWatcherSleepsUntilTheProgramWritesOrEnds) {
    auto launcher = makeSystemLauncher();
    startOk(*launcher, shell("exit 0"));  // the launcher's own threads exist from here on
    const auto fifo = std::filesystem::temp_directory_path() / ("launch-fifo-" + std::to_string(getpid()));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::set<std::string> before = threadIds();
    auto p = startOk(*launcher, shell("echo ready; read line < " + fifo.string() + "; echo \"$line\"; exit 4"));
    ASSERT_TRUE(p);
    std::vector<std::string> started;
    for (const std::string& tid : threadIds())
        if (!before.count(tid)) started.push_back(tid);
    ASSERT_EQ(started.size(), 1u) << "one watcher per program";
    const std::string watcher = started.front();

    // The program has written its line and now waits on the FIFO; the watcher has gone to sleep.
    ASSERT_TRUE(eventually([&] { return !p->output().empty(); }, 1min, 5ms));
    auto asleep = [&] {
        const std::string stat = taskFile(watcher, "stat");
        return stat.size() > stat.rfind(')') + 2 && stat[stat.rfind(')') + 2] == 'S';
    };
    ASSERT_TRUE(eventually(asleep, 1min, 5ms)) << "the watcher never went to sleep";
    const long switches = contextSwitches(watcher);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(contextSwitches(watcher), switches) << "the watcher woke while the program sat still";

    { std::ofstream(fifo) << "bye\n"; }
    ASSERT_TRUE(p->wait(60s));
    EXPECT_EQ(p->output(), "ready\nbye\n");
    EXPECT_EQ(p->exitError().error().message(), "exit status 4");
    std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace zelk::launch
