// What a hostile process on the same machine can do to the core's local API, measured on the
// built zelkvpn-core.exe in a home of its own:
//   1. One 1 MiB body of 87,000 members: the core's CPU time for it, and how long its answer
//      takes.
//   2. 24 bodies of 1 MiB nested 1,048,000 deep, one after the other: their answers, and the
//      core's resident memory afterwards and at its peak.
//   3. Lock-out: idle connections (connected, never a byte), slow-header connections (half a
//      request head, one more header line every 2 s) and body announcers (a head announcing a
//      1 MiB body, then nothing) are held (each reopened as soon as the core closes it), and
//      the app's calls are timed against them: GET /api/status, POST /api/connect, POST
//      /api/disconnect; first without them (the baseline), then while they hold. How many
//      are connected (as the kernel sees them: served, or waiting in the listen queue), how
//      many the core closed a second while the calls ran, and the core's CPU time meanwhile.
//   4. Clients that never read: connections with a 1 KiB receive buffer, each sending 200
//      requests for the page's script at once (and one more every 200 ms) and reading none of
//      the answers, as many as the core serves at once; the app's calls timed against them, and
//      the core's CPU time and memory meanwhile.
//   5. A flood of log reads: while connected, with a proxy access log near its 5 MiB cut, clients
//      each send GET /api/logs?limit=10000 on a new connection and hang up at once, again and
//      again, for a few seconds; then the app's disconnect and status are timed (each waiting up
//      to 10 minutes, so a core that still works through the reads nobody waits for shows how
//      long), and the core's resident memory at its peak during the flood and after.
// Each probe of 1-4 waits at most 30 s; a probe that gets no answer counts as locked out.
// (core/tests/support/hostile_clients.h and request_flood.h have the hostile clients.)
//
// Usage: zelk_core_hostile_bench [idle 5000] [slow-header 2000] [announcers 8] [probe rounds 5]
//                                [never-reading 256] [log-flood clients 16] [log-flood seconds 5]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/hostile_clients.h"
#include "core/tests/support/http_client.h"
#include "core/tests/support/request_flood.h"

namespace {

using namespace zelk;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProbeLimit = std::chrono::seconds(30);
constexpr auto kAfterFloodLimit = std::chrono::minutes(10);
// Just under the size each read cuts the log to, so no read cuts it.
constexpr size_t kAccessLogBytes = 5'000'000;
constexpr size_t kWideMembers = 87'000;
constexpr int kDeepBodies = 24;
constexpr size_t kBodyCap = size_t{1} << 20;

std::filesystem::path ownFolder() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// The process's user and system CPU time in seconds (/proc/<pid>/stat fields 14 and 15).
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = paren + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // fields[0] is the state (field 3): utime is field 14, stime field 15.
    if (fields.size() < 13) return 0;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

struct ProbeResult {
    unsigned status = 0;  // 0: no answer within the limit
    double ms = 0;
};

// One request on a new connection: the status of its answer and how long it took, from before
// the connect to the answer's status line.
ProbeResult probe(uint16_t port, const std::string& method, const std::string& target, const std::string& body,
                  std::chrono::milliseconds limit = kProbeLimit) {
    const auto start = SteadyClock::now();
    const auto status = testing::httpStatusWithin(port, testing::HttpCall{method, target, body, {}}, limit);
    return ProbeResult{status.value_or(0), std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count()};
}

std::string wideBody() {
    std::string body = "{";
    for (size_t i = 0; i < kWideMembers; ++i) {
        if (i) body += ',';
        body += "\"m" + std::to_string(i) + "\":0";
    }
    return body + "}";
}

struct Round {
    std::vector<ProbeResult> status, connect, disconnect;
};

void printProbes(const char* what, const std::vector<ProbeResult>& probes) {
    std::vector<double> answered;
    std::string statuses;
    for (const auto& p : probes) {
        if (p.status) answered.push_back(p.ms);
        statuses += (statuses.empty() ? "" : ",") + (p.status ? std::to_string(p.status) : std::string("-"));
    }
    std::sort(answered.begin(), answered.end());
    if (answered.empty()) {
        std::printf("    %-16s answered 0 of %zu\n", what, probes.size());
        return;
    }
    std::printf("    %-16s answered %zu of %zu  median %8.1f ms  max %8.1f ms  (status %s)\n", what, answered.size(),
                probes.size(), answered[answered.size() / 2], answered.back(), statuses.c_str());
}

Round probeRounds(uint16_t port, const std::string& idBody, int rounds) {
    Round r;
    for (int k = 0; k < rounds; ++k) {
        r.status.push_back(probe(port, "GET", "/api/status", ""));
        r.connect.push_back(probe(port, "POST", "/api/connect", idBody));
        r.status.push_back(probe(port, "GET", "/api/status", ""));
        r.disconnect.push_back(probe(port, "POST", "/api/disconnect", ""));
    }
    return r;
}

void printRound(const Round& r) {
    printProbes("GET status", r.status);
    printProbes("POST connect", r.connect);
    printProbes("POST disconnect", r.disconnect);
}

// The highest resident memory of a process seen while the object lives, sampled every 20 ms (the
// kernel's own high-water mark holds the earlier cases' peaks too).
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_.load()) {
                  peak_.store(std::max(peak_.load(), testing::statusKiB(pid, "VmRSS")));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~PeakSampler() { stop(); }
    long stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

void logFlood(const testing::CoreHome& home, testing::CoreProcess& core, uint16_t port, const std::string& idBody,
              size_t clients, int seconds) {
    std::printf("5. the app's disconnect after %zu clients read the logs and hang up for %d s\n", clients, seconds);
    const ProbeResult connected = probe(port, "POST", "/api/connect", idBody);
    std::filesystem::create_directories(home.proxyLogDir());
    std::ofstream(home.proxyLogDir() / "xray-access.log", std::ios::binary) << testing::accessLogText(kAccessLogBytes);
    std::printf("    connect %u in %.1f ms; access log %zu bytes\n", connected.status, connected.ms, kAccessLogBytes);
    PeakSampler sampler(core.pid());
    const double cpuBefore = cpuSeconds(core.pid());
    const uint64_t sent = testing::floodFor(port, "/api/logs?limit=10000", clients, std::chrono::seconds(seconds));
    const long atEndKiB = testing::statusKiB(core.pid(), "VmRSS");
    const ProbeResult disconnect = probe(port, "POST", "/api/disconnect", "", kAfterFloodLimit);
    const ProbeResult status = probe(port, "GET", "/api/status", "", kAfterFloodLimit);
    const double cpu = cpuSeconds(core.pid()) - cpuBefore;
    const long peakKiB = sampler.stop();
    std::printf("    %llu log reads sent; then POST disconnect %s in %.1f ms, GET status %u in %.1f ms\n",
                static_cast<unsigned long long>(sent),
                disconnect.status ? std::to_string(disconnect.status).c_str() : "no answer", disconnect.ms, status.status,
                status.ms);
    std::printf("    core memory: %ld KiB at the flood's end, peak %ld KiB, %ld KiB now; core CPU %.1f s\n", atEndKiB,
                peakKiB, testing::statusKiB(core.pid(), "VmRSS"), cpu);
}

int run(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const size_t idle = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const size_t slow = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    const size_t announcers = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 8;
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const size_t neverRead = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 256;
    const size_t floodClients = argc > 6 ? std::strtoul(argv[6], nullptr, 10) : 16;
    const int floodSeconds = argc > 7 ? std::max(1, std::atoi(argv[7])) : 5;
    testing::raiseDescriptorLimit(idle + slow + announcers + neverRead + 200);
    if (std::getenv("ZELK_BIN_DIR") == nullptr) ::setenv("ZELK_BIN_DIR", ownFolder().c_str(), 1);

    testing::CoreHome home;
    home.writeAppJson();
    testing::CoreProcess core(home);
    const auto port = core.waitListening();
    if (!port) throw std::runtime_error("the core did not start: " + core.stderrText());
    const auto imported = testing::httpPost(*port, "/api/import",
                                            json::dumpCompact(json::Json{{"url", testing::kConnectableLink}}));
    if (imported.status != 200) throw std::runtime_error("import answered " + std::to_string(imported.status));
    const std::string idBody = json::dumpCompact(json::Json{{"id", (*json::parse(imported.body))["id"]}});
    std::printf("core hostile-client bench: pid %d, idle %ld KiB\n", core.pid(), testing::statusKiB(core.pid(), "VmRSS"));

    // 1. The wide body.
    {
        const std::string body = wideBody();
        const double before = cpuSeconds(core.pid());
        const ProbeResult r = probe(*port, "POST", "/api/profiles/delete", body);
        // The CPU time is read once the core is done with the body (its answer is in).
        const double after = cpuSeconds(core.pid());
        std::printf("1. one body of %zu members (%zu bytes): status %u in %.1f ms, core CPU %.3f s\n", kWideMembers,
                    body.size(), r.status, r.ms, after - before);
    }

    // 2. Deep bodies.
    {
        const std::string body(kBodyCap - 1000, '[');
        std::vector<ProbeResult> answers;
        for (int k = 0; k < kDeepBodies; ++k) answers.push_back(probe(*port, "POST", "/api/import", body));
        std::printf("2. %d bodies nested %zu deep:\n", kDeepBodies, body.size());
        printProbes("POST import", answers);
        std::printf("    core memory after: %ld KiB resident, peak %ld KiB\n", testing::statusKiB(core.pid(), "VmRSS"),
                    testing::statusKiB(core.pid(), "VmHWM"));
    }

    // 3. Lock-out.
    std::printf("3. the app's calls, %d rounds of status, connect, status, disconnect\n", rounds);
    std::printf("  without hostile connections:\n");
    printRound(probeRounds(*port, idBody, rounds));
    {
        testing::HostileClients holders(*port, {.idle = idle, .slowHeader = slow, .announcers = announcers});
        // Until every one of them has reached the core, or a while.
        holders.waitOpen(std::chrono::seconds(10));
        std::printf("  while %zu idle, %zu slow-header and %zu body announcers hold (%zu connected):\n", idle, slow,
                    announcers, holders.open());
        const uint64_t closedBefore = holders.reopened();
        const double cpuBefore = cpuSeconds(core.pid());
        const auto start = SteadyClock::now();
        const Round r = probeRounds(*port, idBody, rounds);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const double cpu = cpuSeconds(core.pid()) - cpuBefore;
        const uint64_t closed = holders.reopened() - closedBefore;
        printRound(r);
        // The run length follows the answers' times: the closes are compared per second.
        std::printf(
            "    the core closed %llu of them over %.1f s, %.0f a second (each reopened), %zu connected at the end;"
            " core CPU %.0f %% of a core, memory %ld KiB\n",
            static_cast<unsigned long long>(closed), seconds, closed / seconds, holders.open(), 100 * cpu / seconds,
            testing::statusKiB(core.pid(), "VmRSS"));
    }
    std::printf("  afterwards: GET status %u\n", probe(*port, "GET", "/api/status", "").status);

    // 4. Clients that never read their answers.
    std::printf("4. the app's calls while %zu clients send requests and never read the answers\n", neverRead);
    {
        testing::HostileClients stalling(*port, {.neverRead = neverRead});
        stalling.waitOpen(std::chrono::seconds(10));
        const double cpuBefore = cpuSeconds(core.pid());
        const auto start = SteadyClock::now();
        const Round r = probeRounds(*port, idBody, rounds);
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        const double cpu = cpuSeconds(core.pid()) - cpuBefore;
        printRound(r);
        std::printf(
            "    the core closed %llu of them meanwhile (each reopened); core CPU %.0f %% of a core over %.1f s,"
            " memory %ld KiB resident, peak %ld KiB\n",
            static_cast<unsigned long long>(stalling.reopened()), 100 * cpu / seconds, seconds,
            testing::statusKiB(core.pid(), "VmRSS"), testing::statusKiB(core.pid(), "VmHWM"));
    }
    std::printf("  afterwards: GET status %u\n", probe(*port, "GET", "/api/status", "").status);

    // 5. A flood of log reads.
    logFlood(home, core, *port, idBody, floodClients, floodSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "zelk_core_hostile_bench: " << e.what() << "\n";
        return 1;
    }
}
