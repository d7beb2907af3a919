// zelk_vpn_start_bench: how long zelk_vpn.exe takes from its start until the main screen takes
// input (the start gate's logo and update check excluded: the main screen is built and started
// beneath it), and how much memory the program holds after one connect and disconnect through
// its own main screen.
//
// The program folder is laid out as installed: a copy of the built runner, the engine library,
// the real core with the stand-in proxy and bridge programs in bin\, and the core's data in a
// home of the bench's own (APPDATA, the per-user key, the simulated Windows host), with one
// connectable server imported beforehand and chosen in the app's preferences. cloudsim plays
// the maker's services. Each run starts the runner cold, reads its standard error until the
// main screen reports ready, chooses the tray menu's "Connect" and then "Disconnect" (test
// builds take SIGUSR1 as that choice, on a tray without a desktop), samples VmRSS and VmHWM from
// /proc and ends the runner with SIGTERM. Prints every run, then the median and the range. Uses
// the display in DISPLAY when there is one, the offscreen platform otherwise.
//
//   zelk_vpn_start_bench [runs]   (default 10)

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/bench/bench_rig.h"

namespace {

namespace stdfs = std::filesystem;
namespace bench = zelk::runner::bench;
using namespace std::chrono_literals;

struct Sample {
    double readySeconds = 0;
    bool connected = false;
    long rssKb = 0;
    long peakKb = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    bench::Rig rig(stdfs::canonical("/proc/self/exe").parent_path());

    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        Sample sample;
        bench::Child runner(rig.folder() / "zelk_vpn.exe", {}, rig.env(), rig.folder());
        const std::optional<double> ready = runner.waitFor(bench::kReadyLine);
        if (!ready) {
            std::fprintf(stderr, "the main screen did not report ready; the runner said:\n%s\n", runner.output.c_str());
            return 1;
        }
        sample.readySeconds = *ready;
        // The gate plays out and the server list loads; then "Connect" and "Disconnect".
        std::this_thread::sleep_for(2s);
        const size_t before = runner.output.size();
        ::kill(runner.pid, SIGUSR1);
        if (runner.waitFor(bench::kConnectedLine, before)) {
            sample.connected = true;
            std::this_thread::sleep_for(2s);  // statistics samples and the public address
            const size_t connectedAt = runner.output.size();
            ::kill(runner.pid, SIGUSR1);
            runner.waitFor(bench::kDisconnectedLine, connectedAt);
        }
        std::this_thread::sleep_for(1s);
        sample.rssKb = bench::statusField(runner.pid, "VmRSS");
        sample.peakKb = bench::statusField(runner.pid, "VmHWM");
        runner.end(SIGTERM);
        rig.endLeftovers();
        std::printf("run %2d: main screen ready after %6.3f s; %s: RSS %6.1f MB (peak %6.1f MB)\n", i + 1,
                    sample.readySeconds, sample.connected ? "after connect and disconnect" : "NOT CONNECTED",
                    sample.rssKb / 1024.0, sample.peakKb / 1024.0);
        std::fflush(stdout);
        samples.push_back(sample);
    }
    std::vector<double> times;
    std::vector<long> rss, peak;
    int connected = 0;
    for (const Sample& s : samples) {
        times.push_back(s.readySeconds);
        rss.push_back(s.rssKb);
        peak.push_back(s.peakKb);
        connected += s.connected ? 1 : 0;
    }
    std::printf("zelk_vpn.exe start to main screen ready: median %.3f s (min %.3f, max %.3f) over %d runs\n",
                bench::median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), runs);
    std::printf(
        "resident memory after one connect and disconnect: median %.1f MB (peak median %.1f MB); "
        "connected in %d of %d runs\n",
        bench::median(rss) / 1024.0, bench::median(peak) / 1024.0, connected, runs);
    return connected == runs ? 0 : 2;
}
