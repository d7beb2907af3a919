// zelk_idle_bench: what zelk_vpn.exe and the core cost while nothing happens. The runner starts
// in a program folder laid out as installed (the real core, the stand-in proxy and bridge
// programs, cloudsim as the maker's services; see bench_rig.h) on the offscreen platform,
// connects through the tray menu's "Connect" (test builds take SIGUSR1 as that choice) and then
// sits still. Each phase lasts the same number of seconds and measures, from /proc:
//   - CPU: utime + stime of the whole process, in % of one core;
//   - wake-ups: voluntary plus involuntary context switches of all its threads, per second.
// Phases: connected with the window shown; connected with the window closed to the tray (test
// builds take SIGUSR2 as the close box); disconnected with the window closed. A Qt Widgets hello
// world (zelk_qt_hello) runs beside the runner through all of them, as the floor. With several
// rounds every figure is the median of the rounds. The load average is printed with each round.
//
//   zelk_idle_bench [seconds per phase, default 60] [rounds, default 1]

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/bench/bench_rig.h"

namespace {

namespace stdfs = std::filesystem;
namespace bench = zelk::runner::bench;
using namespace std::chrono_literals;

// CPU ticks of the whole process and the context switches of each of its threads.
struct Snapshot {
    double cpuSeconds = 0;
    std::map<std::string, long> switches;  // by thread id
    bench::Clock::time_point at;
};

Snapshot snapshot(pid_t pid) {
    Snapshot s;
    s.at = bench::Clock::now();
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(line.substr(close + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
        unsigned long long utime = 0, stime = 0;
        fields >> utime >> stime;
        s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::error_code ec;
    for (const auto& task : stdfs::directory_iterator(dir + "/task", ec)) {
        const std::string tid = task.path().filename();
        s.switches[tid] = bench::statusField(static_cast<pid_t>(std::stol(tid)), "voluntary_ctxt_switches") +
                          bench::statusField(static_cast<pid_t>(std::stol(tid)), "nonvoluntary_ctxt_switches");
    }
    return s;
}

struct Cost {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

// Threads that ended in between are left out; threads that began count from zero.
Cost costBetween(const Snapshot& a, const Snapshot& b) {
    const double seconds = std::chrono::duration<double>(b.at - a.at).count();
    long switches = 0;
    for (const auto& [tid, n] : b.switches) {
        const auto before = a.switches.find(tid);
        switches += n - (before != a.switches.end() ? before->second : 0);
    }
    return {(b.cpuSeconds - a.cpuSeconds) / seconds * 100, static_cast<double>(switches) / seconds};
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The rows of the table, in order.
const char* const kRows[] = {
    "zelk_vpn.exe, connected, window shown",  "zelk_vpn.exe, connected, window hidden",
    "zelk_vpn.exe, disconnected, hidden",      "zelkvpn-core.exe, connected (shown)",
    "zelkvpn-core.exe, connected (hidden)",    "zelkvpn-core.exe, disconnected",
    "Qt hello world, shown",
};

void fail(const char* what, const bench::Child& runner) {
    std::fprintf(stderr, "%s; the runner said:\n%s\n", what, runner.output.c_str());
    std::exit(1);
}

// One round of the three phases; the costs by row.
std::map<std::string, Cost> round(bench::Rig& rig, const stdfs::path& bin, std::chrono::seconds phase) {
    std::map<std::string, Cost> costs;
    bench::Child hello(bin / "zelk_qt_hello", {}, rig.env(), rig.work());
    bench::Child runner(rig.folder() / "zelk_vpn.exe", {}, rig.env(), rig.folder());
    if (!runner.waitFor(bench::kReadyLine)) fail("the main screen did not report ready", runner);
    if (!hello.waitFor("hello: shown")) fail("the hello world did not show", runner);
    // The gate plays out and the server list loads and is pinged.
    std::this_thread::sleep_for(5s);
    size_t mark = runner.output.size();
    ::kill(runner.pid, SIGUSR1);
    if (!runner.waitFor(bench::kConnectedLine, mark)) fail("the tray's Connect did not connect", runner);
    const pid_t core = rig.findProgram("zelkvpn-core.exe");
    if (core < 0) fail("no core is running", runner);
    // The public address, the first statistics and the post-connect checks.
    std::this_thread::sleep_for(5s);

    auto measure = [&](const char* runnerRow, const char* coreRow, const char* helloRow) {
        const Snapshot r0 = snapshot(runner.pid), c0 = snapshot(core), h0 = snapshot(hello.pid);
        std::this_thread::sleep_for(phase);
        const Snapshot r1 = snapshot(runner.pid), c1 = snapshot(core), h1 = snapshot(hello.pid);
        costs[runnerRow] = costBetween(r0, r1);
        costs[coreRow] = costBetween(c0, c1);
        if (helloRow != nullptr) costs[helloRow] = costBetween(h0, h1);
        runner.drain();
        hello.drain();
    };
    measure(kRows[0], kRows[3], kRows[6]);

    mark = runner.output.size();
    ::kill(runner.pid, SIGUSR2);
    if (!runner.waitFor("zelk_vpn: window closed to the tray", mark)) fail("the window did not close", runner);
    std::this_thread::sleep_for(2s);
    measure(kRows[1], kRows[4], nullptr);

    mark = runner.output.size();
    ::kill(runner.pid, SIGUSR1);
    if (!runner.waitFor(bench::kDisconnectedLine, mark)) fail("the tray's Disconnect did not disconnect", runner);
    std::this_thread::sleep_for(3s);
    measure(kRows[2], kRows[5], nullptr);

    runner.end(SIGTERM);
    hello.end(SIGTERM);
    rig.endLeftovers();
    return costs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds phase(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const stdfs::path bin = stdfs::canonical("/proc/self/exe").parent_path();
    bench::Rig rig(bin);
    rig.forceOffscreen();

    std::map<std::string, std::vector<Cost>> all;
    for (int i = 0; i < rounds; ++i) {
        const std::string loadBefore = loadAverage();
        const auto costs = round(rig, bin, phase);
        std::printf("round %d (load average %s before, %s after):\n", i + 1, loadBefore.c_str(), loadAverage().c_str());
        for (const char* row : kRows) {
            const Cost& c = costs.at(row);
            std::printf("  %-42s %7.2f %% CPU %9.1f wake-ups/s\n", row, c.cpuPercent, c.wakeupsPerSecond);
            all[row].push_back(c);
        }
        std::fflush(stdout);
    }

    std::printf("Idle cost over %lld s per phase, offscreen, %ld CPUs; median of %d round(s):\n",
                static_cast<long long>(phase.count()), sysconf(_SC_NPROCESSORS_ONLN), rounds);
    std::printf("  %-42s %9s %12s\n", "", "% of a core", "wake-ups/s");
    for (const char* row : kRows) {
        std::vector<double> cpu, wakeups;
        for (const Cost& c : all[row]) {
            cpu.push_back(c.cpuPercent);
            wakeups.push_back(c.wakeupsPerSecond);
        }
        std::printf("  %-42s %9.2f %12.1f\n", row, bench::median(cpu), bench::median(wakeups));
    }
    std::printf("Wake-ups: voluntary and involuntary context switches of every thread (/proc/<pid>/task/*/status);\n"
                "threads that ended within a phase are left out. CPU: utime + stime of the process.\n");
    return 0;
}
