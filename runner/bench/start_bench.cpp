// zelk_vpn_start_bench: how long zelk_vpn.exe takes from its start to its window on screen, and
// how much memory it holds then. Each of ten runs starts a copy of the built runner (with the
// built engine library beside it, as installed) in a fresh folder, reads its standard error
// until it reports the window shown, samples VmRSS and VmHWM from /proc, and ends it with
// SIGTERM. Prints the median and the range. Uses the display in DISPLAY when there is one, the
// offscreen platform otherwise. The bench stands in for the core itself (a copy of it named
// zelkvpn-core.exe waits to be ended), so no core listens on the product's port meanwhile.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;
constexpr auto kStartLimit = std::chrono::seconds(30);
const char kShownLine[] = "zelk_vpn: window shown";

struct Sample {
    double seconds = 0;
    long rssKb = 0;
    long peakKb = 0;
};

long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

std::optional<Sample> runOnce(const stdfs::path& program, const std::vector<std::string>& env) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};

    pid_t pid = 0;
    const auto started = Clock::now();
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        return std::nullopt;
    }

    std::string output;
    std::optional<Sample> sample;
    while (Clock::now() - started < kStartLimit) {
        pollfd pfd{pipeFds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<size_t>(n));
        if (output.find(kShownLine) != std::string::npos) {
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            sample = Sample{seconds, statusField(pid, "VmRSS"), statusField(pid, "VmHWM")};
            break;
        }
    }
    ::kill(pid, SIGTERM);
    // Drain standard error so the runner never blocks on it while it ends.
    while (true) {
        char buf[4096];
        if (::read(pipeFds[0], buf, sizeof buf) <= 0) break;
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!sample) std::fprintf(stderr, "no window within the limit; the runner said:\n%s\n", output.c_str());
    return sample;
}

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> environmentFor(const stdfs::path& runtimeDir) {
    std::vector<std::string> env;
    bool hasDisplay = false;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("QT_QPA_PLATFORM=", 0) == 0) continue;
        if (entry.rfind("DISPLAY=", 0) == 0 && entry.size() > 8) hasDisplay = true;
        env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir.string());
    if (!hasDisplay) env.push_back("QT_QPA_PLATFORM=offscreen");
    // Test builds read the core's address from here: a closed port, so the end of each run asks
    // no real core anything.
    env.push_back("ZELK_TEST_CORE_URL=http://127.0.0.1:9");
    return env;
}

}  // namespace

int main(int, char** argv) {
    const stdfs::path self = stdfs::canonical("/proc/self/exe");
    // The copy that stands in for the core: wait to be ended.
    if (stdfs::path(argv[0]).filename() == "zelkvpn-core.exe") {
        while (true) ::pause();
    }
    const stdfs::path bin = self.parent_path();
    const stdfs::path work = stdfs::temp_directory_path() / ("zelk-start-bench-" + std::to_string(::getpid()));
    std::vector<Sample> samples;
    for (int i = 0; i < kRuns; ++i) {
        const stdfs::path dir = work / std::to_string(i);
        const stdfs::path runtime = work / ("runtime-" + std::to_string(i));
        stdfs::create_directories(dir);
        stdfs::create_directories(runtime);
        stdfs::permissions(runtime, stdfs::perms::owner_all, stdfs::perm_options::replace);
        stdfs::copy_file(bin / "zelk_vpn.exe", dir / "zelk_vpn.exe");
        stdfs::copy_file(bin / "zelk_engine.dll", dir / "zelk_engine.dll");
        stdfs::copy_file(self, dir / "zelkvpn-core.exe");
        const auto sample = runOnce(dir / "zelk_vpn.exe", environmentFor(runtime));
        if (!sample) {
            stdfs::remove_all(work);
            return 1;
        }
        std::printf("run %2d: window after %6.3f s, RSS %6.1f MB (peak %6.1f MB)\n", i + 1, sample->seconds,
                    sample->rssKb / 1024.0, sample->peakKb / 1024.0);
        samples.push_back(*sample);
    }
    stdfs::remove_all(work);

    std::vector<double> times;
    std::vector<long> rss, peak;
    for (const Sample& s : samples) {
        times.push_back(s.seconds);
        rss.push_back(s.rssKb);
        peak.push_back(s.peakKb);
    }
    std::printf("zelk_vpn.exe start to window shown: median %.3f s (min %.3f, max %.3f) over %d runs\n",
                median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), kRuns);
    std::printf("resident memory at the window: median %.1f MB (peak median %.1f MB)\n", median(rss) / 1024.0,
                median(peak) / 1024.0);
    return 0;
}
