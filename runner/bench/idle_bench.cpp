// zelk_idle_bench: what zelk_vpn.exe and the core cost while nothing happens. The runner starts
// in a program folder laid out as installed (the real core, the stand-in proxy and bridge
// programs, cloudsim as the maker's services; see bench_rig.h) on the offscreen platform,
// connects through the tray menu's "Connect" (test builds take SIGUSR1 as that choice) and then
// sits still. Each phase lasts the same number of seconds and measures, from /proc:
//   - CPU: utime + stime of the whole process, in % of one core;
//   - wake-ups: context switches (voluntary and involuntary) of all its threads, per second,
//     threads that live only for a moment included.
// Phases: connected with the window shown; connected with the window closed to the tray (test
// builds take SIGUSR2 as the close box); disconnected with the window closed; disconnected with the
// window opened again from the tray (SIGUSR2 once more). A Qt Widgets hello
// world (zelk_qt_hello) runs beside the runner through all of them, as the floor. The core's rows
// count the programs it runs too (the proxy and the bridge, connected). With several rounds every
// figure is the median of the rounds. The load average is printed with each round.
// The rounds run on the offscreen platform and, where Xvfb is installed, again on a real X
// display of their own (a window that is drawn and exposed costs more than an offscreen one).
//
//   zelk_idle_bench [seconds per phase, default 60] [rounds, default 1]

#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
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
    std::map<std::string, long> switches;      // by thread id
    std::map<std::string, std::string> names;  // by thread id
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
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, s.names[tid]);
        s.switches[tid] = bench::statusField(static_cast<pid_t>(std::stol(tid)), "voluntary_ctxt_switches") +
                          bench::statusField(static_cast<pid_t>(std::stol(tid)), "nonvoluntary_ctxt_switches");
    }
    return s;
}

struct Cost {
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
    std::map<std::string, double> byThread;  // wake-ups per second by thread name
};

// What one process costs from now on: its CPU time, and every context switch of its threads,
// those that start and end meanwhile included. Each thread gets a software event counter that
// its new threads inherit and hand their counts back to when they end; threads started since
// and still running are read from /proc. Without event counters (perf_event_open refused),
// threads that end meanwhile go uncounted, and the figure says so.
class ProcessMeter {
public:
    explicit ProcessMeter(pid_t pid) : _pid(pid), _start(snapshot(pid)) {
        for (const auto& [tid, n] : _start.switches) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_SOFTWARE;
            attr.size = sizeof attr;
            attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
            attr.inherit = 1;
            const long fd = ::syscall(SYS_perf_event_open, &attr, static_cast<pid_t>(std::stol(tid)), -1, -1,
                                      PERF_FLAG_FD_CLOEXEC);
            if (fd < 0) {
                _complete = false;
                continue;
            }
            _counters.push_back(static_cast<int>(fd));
        }
    }
    ~ProcessMeter() {
        for (int fd : _counters) ::close(fd);
    }
    ProcessMeter(const ProcessMeter&) = delete;
    ProcessMeter& operator=(const ProcessMeter&) = delete;

    Cost finish() const {
        const Snapshot end = snapshot(_pid);
        const double seconds = std::chrono::duration<double>(end.at - _start.at).count();
        Cost cost;
        long living = 0, started = 0;
        for (const auto& [tid, n] : end.switches) {
            const auto before = _start.switches.find(tid);
            const long d = n - (before != _start.switches.end() ? before->second : 0);
            living += d;
            if (before == _start.switches.end()) started += d;
            cost.byThread[end.names.at(tid)] += static_cast<double>(d) / seconds;
        }
        long total = living;
        if (_complete) {
            total = started;
            for (int fd : _counters) {
                uint64_t n = 0;
                if (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) total += static_cast<long>(n);
            }
            if (total > living) cost.byThread["(threads that ended)"] = static_cast<double>(total - living) / seconds;
        }
        cost.cpuPercent = (end.cpuSeconds - _start.cpuSeconds) / seconds * 100;
        cost.wakeupsPerSecond = static_cast<double>(total) / seconds;
        return cost;
    }
    bool complete() const { return _complete; }

private:
    pid_t _pid;
    Snapshot _start;
    std::vector<int> _counters;
    bool _complete = true;
};

// The processes `pid` started and those they started, as running now.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        children[parent].push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

// What a process costs, with the programs it runs (those running when the meter starts) when
// asked.
class Meter {
public:
    Meter(pid_t pid, bool withChildren) {
        _parts.push_back(std::make_unique<ProcessMeter>(pid));
        if (!withChildren) return;
        for (pid_t child : descendants(pid)) _parts.push_back(std::make_unique<ProcessMeter>(child));
    }

    Cost finish() const {
        Cost sum;
        for (const auto& part : _parts) {
            const Cost c = part->finish();
            sum.cpuPercent += c.cpuPercent;
            sum.wakeupsPerSecond += c.wakeupsPerSecond;
            for (const auto& [name, rate] : c.byThread) sum.byThread[name] += rate;
        }
        return sum;
    }
    bool complete() const {
        return std::all_of(_parts.begin(), _parts.end(), [](const auto& p) { return p->complete(); });
    }
    size_t processes() const { return _parts.size(); }

private:
    std::vector<std::unique_ptr<ProcessMeter>> _parts;
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Some event counter could not be opened: wake-ups of threads that ended are missing.
bool g_incomplete = false;

// The rows of the table, in order.
const char* const kRows[] = {
    "zelk_vpn.exe, connected, window shown",
    "zelk_vpn.exe, connected, window hidden",
    "zelk_vpn.exe, disconnected, hidden",
    "zelk_vpn.exe, disconnected, window shown",
    "zelkvpn-core.exe + children, connected (shown)",
    "zelkvpn-core.exe + children, connected (hidden)",
    "zelkvpn-core.exe + children, disconnected",
    "zelkvpn-core.exe + children, disconnected (shown)",
    "Qt hello world, shown",
};

void fail(const char* what, const bench::Child& runner) {
    std::fprintf(stderr, "%s; the runner said:\n%s\n", what, runner.output.c_str());
    std::exit(1);
}

// One round of the four phases; the costs by row.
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
        const Meter r(runner.pid, false), c(core, true), h(hello.pid, false);
        std::this_thread::sleep_for(phase);
        costs[runnerRow] = r.finish();
        costs[coreRow] = c.finish();
        if (helloRow != nullptr) costs[helloRow] = h.finish();
        if (!r.complete() || !c.complete() || !h.complete()) g_incomplete = true;
        runner.drain();
        hello.drain();
    };
    measure(kRows[0], kRows[4], kRows[8]);

    mark = runner.output.size();
    ::kill(runner.pid, SIGUSR2);
    if (!runner.waitFor("zelk_vpn: window closed to the tray", mark)) fail("the window did not close", runner);
    std::this_thread::sleep_for(2s);
    measure(kRows[1], kRows[5], nullptr);

    mark = runner.output.size();
    ::kill(runner.pid, SIGUSR1);
    if (!runner.waitFor(bench::kDisconnectedLine, mark)) fail("the tray's Disconnect did not disconnect", runner);
    std::this_thread::sleep_for(3s);
    measure(kRows[2], kRows[6], nullptr);

    mark = runner.output.size();
    ::kill(runner.pid, SIGUSR2);
    if (!runner.waitFor("zelk_vpn: window opened", mark)) fail("the window did not open again", runner);
    std::this_thread::sleep_for(2s);
    measure(kRows[3], kRows[7], nullptr);

    runner.end(SIGTERM);
    hello.end(SIGTERM);
    rig.endLeftovers();
    return costs;
}

// An X server of the bench's own on a free display, with no other client; ends with the object.
class XServer {
public:
    XServer(const stdfs::path& xvfb, const std::vector<std::string>& env, const stdfs::path& work) {
        int n = 90;
        while (n < 200 && (stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                           stdfs::exists("/tmp/.X" + std::to_string(n) + "-lock")))
            ++n;
        display = ":" + std::to_string(n);
        _server.emplace(xvfb, std::vector<std::string>{display, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, env,
                        work);
        // Up once its socket is there.
        for (int i = 0; i < 100; ++i) {
            if (stdfs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return;
            std::this_thread::sleep_for(100ms);
        }
        std::fprintf(stderr, "Xvfb did not come up on %s:\n%s\n", display.c_str(), _server->output.c_str());
        std::exit(1);
    }
    ~XServer() { _server->end(SIGTERM); }

    std::string display;

private:
    std::optional<bench::Child> _server;
};

// Xvfb from PATH, or nothing.
std::optional<stdfs::path> findXvfb() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const stdfs::path candidate = stdfs::path(dir) / "Xvfb";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

void printRound(int i, const std::string& loadBefore, const std::map<std::string, Cost>& costs) {
    std::printf("round %d (load average %s before, %s after):\n", i + 1, loadBefore.c_str(), loadAverage().c_str());
    for (const char* row : kRows) {
        const Cost& c = costs.at(row);
        std::printf("  %-48s %7.2f %% CPU %9.1f wake-ups/s\n", row, c.cpuPercent, c.wakeupsPerSecond);
        // Where the wake-ups are, by thread name (those of a tenth per second and more).
        std::string threads;
        for (const auto& [name, rate] : c.byThread) {
            if (rate < 0.1) continue;
            char item[96];
            std::snprintf(item, sizeof item, "%s%s %.1f", threads.empty() ? "" : ", ", name.c_str(), rate);
            threads += item;
        }
        if (!threads.empty()) std::printf("      by thread: %s\n", threads.c_str());
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds phase(argc > 1 ? std::max(1, std::atoi(argv[1])) : 60);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const stdfs::path bin = stdfs::canonical("/proc/self/exe").parent_path();
    bench::Rig rig(bin);
    const std::optional<stdfs::path> xvfb = findXvfb();

    // By platform: the rows' costs of every round.
    std::vector<std::pair<std::string, std::map<std::string, std::vector<Cost>>>> platforms;
    for (const bool onXvfb : {false, true}) {
        if (onXvfb && !xvfb) {
            std::printf("Xvfb is not installed: offscreen only.\n");
            break;
        }
        std::optional<XServer> x;
        if (onXvfb) {
            x.emplace(*xvfb, rig.env(), rig.work());
            rig.useDisplay(x->display);
        } else {
            rig.forceOffscreen();
        }
        const std::string platform = onXvfb ? "on Xvfb (" + x->display + ")" : "offscreen";
        std::printf("%s:\n", platform.c_str());
        auto& all = platforms.emplace_back(platform, std::map<std::string, std::vector<Cost>>{}).second;
        for (int i = 0; i < rounds; ++i) {
            const std::string loadBefore = loadAverage();
            const auto costs = round(rig, bin, phase);
            printRound(i, loadBefore, costs);
            for (const char* row : kRows) all[row].push_back(costs.at(row));
        }
    }

    for (const auto& [platform, all] : platforms) {
        std::printf("Idle cost over %lld s per phase, %s, %ld CPUs; median of %d round(s):\n",
                    static_cast<long long>(phase.count()), platform.c_str(), sysconf(_SC_NPROCESSORS_ONLN), rounds);
        std::printf("  %-48s %9s %12s\n", "", "% of a core", "wake-ups/s");
        for (const char* row : kRows) {
            std::vector<double> cpu, wakeups;
            for (const Cost& c : all.at(row)) {
                cpu.push_back(c.cpuPercent);
                wakeups.push_back(c.wakeupsPerSecond);
            }
            std::printf("  %-48s %9.2f %12.1f\n", row, bench::median(cpu), bench::median(wakeups));
        }
    }
    std::printf(
        "Wake-ups: context switches of every thread, those started and ended within the phase included\n"
        "(inherited software event counters and /proc/<pid>/task/*/status). CPU: utime + stime of the process;\n"
        "the core's rows add the programs it runs.\n");
    if (g_incomplete)
        std::printf(
            "Event counters were refused (perf_event_paranoid): threads that ended within a phase are "
            "left out.\n");
    return 0;
}
