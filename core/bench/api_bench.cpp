// What a request to the core's local API costs, next to Debian's nginx serving the same bytes
// from files, both on loopback in the same run:
//   - GET /api/status, and GET /api/profiles with the 2 preset profiles and with 20 imported
//     profiles more (22), each
//       - on kept-alive connections, closed loop (each sends its next request once the answer
//         is in): requests per second;
//       - on a new connection per request ("Connection: close"), closed loop;
//       - at a fixed 2,000 requests per second on 16 kept-alive connections (open loop, latency
//         counted from when a request was due): latency percentiles.
//   - For every load the server's CPU time per request (all its threads' schedstat run time;
//     nginx: the master and its workers) and its context switches per request.
// The core is the built zelkvpn-core.exe in a home of its own, as the tests start it; nginx runs
// with as many workers as the core has I/O threads. The servers take turns, each load repeated;
// every figure is the median of its runs. The client is the bench's own (load_client.h), on its
// own threads; on a loaded machine all figures move, the ratios less.
//
// Usage: zelk_core_api_bench [seconds per run, default 5] [repeats, default 3] [connections, default 64]
//                            [loads by their place in the printed list, e.g. 3,6,9; all by default]

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "core/bench/load_client.h"
#include "core/bench/server_peers.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"

namespace {

using namespace zelk;
using bench::LoadPlan;
using bench::LoadResult;

// The core serves on two I/O threads (core/cmd/zelkvpn); nginx gets as many workers.
constexpr int kServerThreads = 2;
constexpr int kClientThreads = 4;
constexpr double kFixedRate = 2000;
constexpr int kFixedRateConnections = 16;
constexpr int kImported = 20;

struct Figures {
    double perSecond = 0;
    double cpuUs = 0;     // per request
    double switches = 0;  // per request
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0;
    uint64_t failures = 0;
};

// A server under test: where it listens, the path of each answer, and its processes.
struct Server {
    std::string name;
    uint16_t port = 0;
    std::function<std::string(const std::string& answer)> target;  // "status", "profiles-2", ...
    std::function<std::vector<pid_t>()> processes;
};

enum class Mode { KeepAlive, NewConnection, FixedRate };

struct Load {
    std::string answer;  // "status", "profiles-2", "profiles-22"
    Mode mode;
};

Figures measure(const Server& s, const Load& load, double seconds, int connections) {
    LoadPlan plan;
    plan.port = s.port;
    plan.request = bench::getRequest(s.port, s.target(load.answer), load.mode == Mode::NewConnection);
    plan.newConnection = load.mode == Mode::NewConnection;
    plan.connections = load.mode == Mode::FixedRate ? kFixedRateConnections : connections;
    plan.threads = load.mode == Mode::FixedRate ? 1 : kClientThreads;
    plan.rate = load.mode == Mode::FixedRate ? kFixedRate : 0;
    plan.length = std::chrono::duration<double>(seconds);
    bench::Usage before, after;
    plan.onMeasureStart = [&] { before = bench::usageOf(s.processes()); };
    plan.onMeasureEnd = [&] { after = bench::usageOf(s.processes()); };
    const LoadResult r = bench::runLoad(plan);
    Figures f;
    f.perSecond = r.perSecond();
    f.failures = r.failures;
    if (r.requests > 0) {
        const double n = static_cast<double>(r.requests);
        f.cpuUs = static_cast<double>(after.cpuNs - before.cpuNs) / 1000.0 / n;
        f.switches = static_cast<double>(after.switches - before.switches) / n;
    }
    f.p50 = r.percentileUs(0.50);
    f.p90 = r.percentileUs(0.90);
    f.p99 = r.percentileUs(0.99);
    f.p999 = r.percentileUs(0.999);
    return f;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Figures medianOf(const std::vector<Figures>& runs) {
    const auto pick = [&runs](double Figures::*field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        return median(v);
    };
    Figures m;
    m.perSecond = pick(&Figures::perSecond);
    m.cpuUs = pick(&Figures::cpuUs);
    m.switches = pick(&Figures::switches);
    m.p50 = pick(&Figures::p50);
    m.p90 = pick(&Figures::p90);
    m.p99 = pick(&Figures::p99);
    m.p999 = pick(&Figures::p999);
    for (const auto& r : runs) m.failures += r.failures;
    return m;
}

std::string describe(const Load& load, size_t bytes, int connections) {
    std::string what = "GET /api/" + std::string(load.answer == "status" ? "status" : "profiles");
    if (load.answer == "profiles-2") what += " (2 profiles, " + std::to_string(bytes) + " B)";
    if (load.answer == "profiles-22") what += " (22 profiles, " + std::to_string(bytes) + " B)";
    switch (load.mode) {
    case Mode::KeepAlive: return what + ", " + std::to_string(connections) + " keep-alive connections";
    case Mode::NewConnection: return what + ", " + std::to_string(connections) + " clients, new connection each";
    case Mode::FixedRate: return what + ", fixed 2,000 req/s on " + std::to_string(kFixedRateConnections) + " keep-alive";
    }
    return what;
}

void printRow(const std::string& server, const Figures& f) {
    std::printf(
        "  %-6s %10.0f req/s %8.1f us CPU/req %6.2f cs/req  p50 %7.0f  p90 %7.0f  p99 %7.0f  p99.9 %7.0f "
        "us%s\n",
        server.c_str(), f.perSecond, f.cpuUs, f.switches, f.p50, f.p90, f.p99, f.p999,
        f.failures ? ("  FAILED " + std::to_string(f.failures)).c_str() : "");
}

std::string fetch(uint16_t port, const std::string& target) {
    const auto r = testing::httpGet(port, target);
    if (r.status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(r.status));
    return r.body;
}

// Profiles that the core takes as imported, each with its own name and address.
void importProfiles(uint16_t port, int count) {
    for (int i = 1; i <= count; ++i) {
        const std::string link = "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@203.0.113." + std::to_string(i) +
                                 ":443?type=tcp&security=reality&pbk=" + std::string(43, 'A') +
                                 "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#Server%20" +
                                 std::to_string(i);
        const auto r = testing::httpPost(port, "/api/import",
                                         json::dumpCompact(json::Json{{"url", link}, {"country", "NL"}}));
        if (r.status != 200) throw std::runtime_error("import answered " + std::to_string(r.status) + ": " + r.body);
    }
}

std::filesystem::path ownFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

int run(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int connections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
    std::set<int> chosen;
    if (argc > 4) {
        std::istringstream list(argv[4]);
        for (std::string item; std::getline(list, item, ',');) chosen.insert(std::atoi(item.c_str()));
    }
    if (std::getenv("ZELK_BIN_DIR") == nullptr) ::setenv("ZELK_BIN_DIR", ownFolder().c_str(), 1);

    testing::CoreHome home;
    home.writeAppJson();
    testing::CoreProcess core(home);
    const auto corePort = core.waitListening();
    if (!corePort) throw std::runtime_error("the core did not start: " + core.stderrText());

    std::map<std::string, std::string> answers;
    answers["status"] = fetch(*corePort, "/api/status");
    answers["profiles-2"] = fetch(*corePort, "/api/profiles");

    std::unique_ptr<bench::NginxPeer> nginx;
    if (const auto program = bench::NginxPeer::program()) {
        nginx = std::make_unique<bench::NginxPeer>(*program, answers, kServerThreads);
    } else {
        std::cout << "nginx is not installed (scripts/setup installs nginx-light): the core alone\n";
    }

    std::vector<Server> servers;
    servers.push_back({"core", *corePort,
                       [](const std::string& answer) { return answer == "status" ? "/api/status" : "/api/profiles"; },
                       [&core] { return std::vector<pid_t>{core.pid()}; }});
    if (nginx) {
        servers.push_back({"nginx", nginx->port(), [](const std::string& answer) { return "/" + answer; },
                           [&nginx] { return nginx->processes(); }});
    }
    std::printf("core API bench: %.1f s per run, median of %d runs; core (%zu threads) beside %s (%d workers)\n", seconds,
                repeats,
                static_cast<size_t>(
                    std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(core.pid()) + "/task"), {})),
                nginx ? nginx->version().c_str() : "no nginx", kServerThreads);

    const std::vector<Load> loads = {
        {"status", Mode::KeepAlive},      {"status", Mode::NewConnection},      {"status", Mode::FixedRate},
        {"profiles-2", Mode::KeepAlive},  {"profiles-2", Mode::NewConnection},  {"profiles-2", Mode::FixedRate},
        {"profiles-22", Mode::KeepAlive}, {"profiles-22", Mode::NewConnection}, {"profiles-22", Mode::FixedRate},
    };
    for (size_t place = 1; place <= loads.size(); ++place) {
        const Load& load = loads[place - 1];
        if (!chosen.empty() && !chosen.count(static_cast<int>(place))) continue;
        if (load.answer == "profiles-22" && !answers.count("profiles-22")) {
            importProfiles(*corePort, kImported);
            answers["profiles-22"] = fetch(*corePort, "/api/profiles");
            if (nginx) nginx->addFile("profiles-22", answers["profiles-22"]);
        }
        std::cout << place << ". " << describe(load, answers[load.answer].size(), connections) << "\n" << std::flush;
        std::vector<std::vector<Figures>> runs(servers.size());
        for (int k = 0; k < repeats; ++k) {
            for (size_t s = 0; s < servers.size(); ++s) runs[s].push_back(measure(servers[s], load, seconds, connections));
        }
        std::vector<Figures> medians;
        for (size_t s = 0; s < servers.size(); ++s) {
            medians.push_back(medianOf(runs[s]));
            printRow(servers[s].name, medians.back());
        }
        if (medians.size() == 2 && medians[1].perSecond > 0 && load.mode != Mode::FixedRate) {
            std::printf("  core/nginx: %.2fx req/s, %.2fx CPU per request\n", medians[0].perSecond / medians[1].perSecond,
                        medians[1].cpuUs > 0 ? medians[0].cpuUs / medians[1].cpuUs : 0.0);
        }
        std::cout << std::flush;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zelk_core_api_bench: " << e.what() << "\n";
        return 1;
    }
}
