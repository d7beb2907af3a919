// The tunnel's throughput, loss, latency and CPU cost, end to end through the TUN device: the
// engine in its own network namespace with the stand-in wintun.dll, the far end in a second one
// behind a veth pair (as in the tunnel tests), the test host's services behind the far end's
// packet gateway. Rows: two baselines, the veth pair alone and a bare C tunnel (TUN to TCP to
// TUN, no crypto: bare_tunnel.c, through the same gateway), then the tunnel through VLESS
// servers of the bench's own over plain TCP and over TLS 1.3 (tun_far_end.h: they hand the
// stream straight to the gateway, so the row measures the engine and not a proxy), and, for
// reference, through v2ray 4.34's VLESS over TLS (the test build's pinned certificate in both
// TLS rows). The engine's rows are then set against the bare C tunnel's.
//
// Every byte carried is checked: the TCP runs carry the bench's pattern (pattern.h) and the end
// that receives compares each byte; each UDP datagram and each request is a pattern block that
// its receiver compares whole. A byte that differs fails the row.
//
// Each measurement also reads the CPU time of every thread and sorts it by side: the engine's
// runtime workers, the stand-in wintun.dll's two threads (this machine's Wintun: on Windows its
// driver's work), the far end (gateway, servers, services, v2ray) and the client (the bench's
// main thread, which sends and receives in the engine's namespace). A thread that was on a CPU
// nearly all the time is the stage that set the pace. UDP losses are looked up where packets
// can be dropped: the TUN device's queue, the Wintun ring, the far device, the UDP socket.
// The raw-stream figures of zelk_engine_bench (no TUN device, no loops) follow in the same run.
//
// The engine alone follows: the same client and far ends with the stand-in's memory back end in
// place of the TUN device (engine_alone.cpp), which shows what the engine itself can carry when
// no per-packet system call of the device stands beside it.
//
// Usage: see kUsage.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <variant>

#include "engine/bench/bench_args.h"
#include "engine/bench/engine_alone.h"
#include "engine/bench/leftovers.h"
#include "engine/bench/pattern.h"
#include "engine/bench/thread_cpu.h"
#include "engine/bench/tun_far_end.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/standins/wintun/wintun_sim.h"
#include "engine/tests/reality/peer_fixture.h"
#include "engine/tests/tunnel/gateway.h"
#include "engine/tests/tunnel/netns.h"
#include "winsim/host.h"
#include "winsim/samples.h"

namespace t = zelk::engine::testing;
using namespace zelk::engine::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "Usage: zelk_engine_tun_bench [MiB per TCP run, default 256] [rows, default veth,bare,plain,tls,v2ray]\n"
    "                             [MiB per raw-stream and engine-alone run, default 256; 0 leaves them out]\n"
    "  rows: veth (the veth pair alone), bare (a bare C tunnel, TUN to TCP to TUN), plain and tls (the\n"
    "  engine through far ends of the bench's own), v2ray (the engine through v2ray 4.34's VLESS over TLS)\n"
    "Needs root: it makes network namespaces and TUN devices (exit 77 when it cannot).\n";
constexpr const char* kRows[] = {"veth", "bare", "plain", "tls", "v2ray"};

constexpr uint16_t kOwnPlain = 9443, kOwnTls = 9445, kV2rayTls = 9444, kBare = 9446;
constexpr const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr const char* kAdapter = "zelk0";
constexpr const char* kBareDevice = "ctun0";
constexpr uint64_t kDatagrams = 100'000;
constexpr int kRequests = 3000, kWarmup = 100;

sockaddr_in address_of(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int connect_to(const std::string& ip, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = address_of(ip, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect " + ip);
    return s;
}

double load_average() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// A counter of /proc/thread-self/net/dev: the calling thread's namespace, which /proc/self
// (the main thread's) is not for the far end's threads. column: 3 = receive drop, 11 = transmit drop.
uint64_t device_counter(const std::string& device, int column) {
    std::ifstream in("/proc/thread-self/net/dev");
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        if (name != device) continue;
        std::istringstream f(line.substr(colon + 1));
        uint64_t v = 0;
        for (int i = 0; i <= column; ++i) f >> v;
        return v;
    }
    return 0;
}

// A counter of /proc/thread-self/net/snmp: group "Udp:" or "Tcp:", field as named there.
uint64_t snmp_counter(const std::string& group, const std::string& field) {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind(group, 0) != 0) continue;
        std::istringstream n(names), v(values);
        for (std::string name, value; n >> name && v >> value;) {
            if (name == field) return std::stoull(value);
        }
    }
    return 0;
}

struct DropCounts {
    uint64_t device_queue = 0, ring = 0, far_device = 0, socket = 0;
};

struct Phase {
    std::string name;
    Usage usage;
    uint64_t bytes = 0;
};

struct Row {
    std::string name;
    bool tunnel = false;
    double up = 0, down = 0;
    uint64_t offered[2] = {0, 0}, delivered[2] = {0, 0};
    DropCounts lost[2];
    double p50 = 0, p99 = 0;
    uint64_t retransmitted[2] = {0, 0};  // TCP segments the sender sent again, up and down
    std::vector<Phase> phases;
    size_t errors = 0;        // ERROR lines in the engine's log (it keeps the last 1000)
    std::string first_error;  // the first of them
    std::string failure;      // why the row did not finish
};

class Bench {
public:
    Bench(const t::FarNamespace& far, HostServices& services, ThreadCensus& census)
        : far_(far), services_(services), census_(census) {
        const auto dll = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "wintun.dll";
        if (void* lib = dlopen(dll.c_str(), RTLD_NOW)) {
            ring_dropped_ = reinterpret_cast<ZelkWintunSimDroppedFn>(dlsym(lib, "ZelkWintunSimDropped"));
        }
    }

    // device: the TUN device on this side, whose queue may drop packets.
    Row measure(const std::string& name, const std::string& ip, uint64_t total, bool tunnel, const char* device = kAdapter) {
        device_ = device;
        Row row{name, tunnel};
        // The sender counts what it sends again: this namespace up, the far one down.
        uint64_t sent_again = snmp_counter("Tcp:", "RetransSegs");
        row.up = timed(row, "TCP up", total, [&] { tcp_up(ip, total); });
        row.retransmitted[0] = snmp_counter("Tcp:", "RetransSegs") - sent_again;
        far_.inside([&] { sent_again = snmp_counter("Tcp:", "RetransSegs"); });
        row.down = timed(row, "TCP down", total, [&] { tcp_down(ip, total); });
        far_.inside([&] { row.retransmitted[1] = snmp_counter("Tcp:", "RetransSegs") - sent_again; });
        for (int k = 0; k < 2; ++k) {
            const size_t size = k == 0 ? 64 : 1400;
            const DropCounts before = drops();
            timed(row, "UDP " + std::to_string(size) + " B", 0,
                  [&] { udp_flood(ip, size, row.offered[k], row.delivered[k]); });
            const DropCounts after = drops();
            row.lost[k] = {after.device_queue - before.device_queue, after.ring - before.ring,
                           after.far_device - before.far_device, after.socket - before.socket};
        }
        timed(row, "requests", 0, [&] { requests(ip, row.p50, row.p99); });
        return row;
    }

private:
    // Runs one measurement between two snapshots; MiB/s when bytes were carried.
    // A byte that differs, at either end, ends the row.
    template <class F>
    double timed(Row& row, const std::string& phase, uint64_t bytes, F run) {
        const auto before = census_.snapshot();
        const auto t0 = Clock::now();
        run();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (const std::string fault = services_.fault(); !fault.empty()) throw std::runtime_error(phase + ": " + fault);
        row.phases.push_back({phase, usage_between(before, census_.snapshot(), secs), bytes});
        return static_cast<double>(bytes) / (1 << 20) / secs;
    }

    void tcp_up(const std::string& ip, uint64_t total) {
        const uint64_t base = services_.sunk;
        const int s = connect_to(ip, kSinkPort);
        send_pattern(s, total);
        while (services_.sunk - base < total && services_.fault().empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ::close(s);
    }

    void tcp_down(const std::string& ip, uint64_t total) {
        services_.source_bytes = total;
        const int s = connect_to(ip, kSourcePort);
        std::vector<uint8_t> buf(1 << 20);
        StreamCheck check;
        for (ssize_t n; (n = ::read(s, buf.data(), buf.size())) > 0;) {
            if (!check.feed({buf.data(), static_cast<size_t>(n)})) break;
        }
        ::close(s);
        if (!check.fault().empty()) throw std::runtime_error("TCP down: " + check.fault());
        if (check.offset() != total) {
            throw std::runtime_error("TCP down: " + std::to_string(check.offset()) + " of " + std::to_string(total) +
                                     " bytes arrived");
        }
    }

    // kDatagrams datagrams, paced: datagram i leaves no earlier than i × 10 µs after the start.
    // Datagram i is pattern block i, cut to size.
    void udp_flood(const std::string& ip, size_t size, uint64_t& offered, uint64_t& delivered) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = address_of(ip, kUdpSinkPort);
        const uint64_t base = services_.datagrams;
        const auto t0 = Clock::now();
        for (uint64_t i = 0; i < kDatagrams; ++i) {
            while (Clock::now() - t0 < std::chrono::microseconds(i * 10)) {
            }
            const auto payload = Pattern::get().block(i, size);
            if (::sendto(s, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++offered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        delivered = services_.datagrams - base;
        ::close(s);
    }

    // Request i is pattern block i, cut to 64 bytes; its answer must be the same bytes.
    void requests(const std::string& ip, double& p50, double& p99) {
        const int s = connect_to(ip, kEchoPort);
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<double> rtts;
        uint8_t buf[64] = {};
        for (int i = 0; i < kRequests; ++i) {
            const auto request = Pattern::get().block(static_cast<uint64_t>(i), sizeof buf);
            const auto t0 = Clock::now();
            ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
            size_t got = 0;
            while (got < sizeof buf) {
                const ssize_t n = ::read(s, buf + got, sizeof buf - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got != sizeof buf || !std::equal(request.begin(), request.end(), buf)) {
                ::close(s);
                throw std::runtime_error("requests: the answer to request " + std::to_string(i) +
                                         " is not the request's bytes");
            }
            if (i >= kWarmup) rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(rtts.begin(), rtts.end());
        p50 = rtts[rtts.size() / 2];
        p99 = rtts[rtts.size() * 99 / 100];
        ::close(s);
    }

    DropCounts drops() {
        DropCounts d;
        d.device_queue = device_counter(device_, 11);
        d.ring = ring_dropped_ ? ring_dropped_(device_) : 0;
        far_.inside([&] {
            d.far_device = device_counter("far0", 3);
            d.socket = snmp_counter("Udp:", "RcvbufErrors");
        });
        return d;
    }

    const t::FarNamespace& far_;
    HostServices& services_;
    ThreadCensus& census_;
    ZelkWintunSimDroppedFn ring_dropped_ = nullptr;
    const char* device_ = kAdapter;
};

constexpr const char* kBareRow = "bare C tunnel (TUN to TCP to TUN, no crypto)";

std::string config(uint16_t port, bool tls) {
    std::string c = R"({"vless":{"address":")" + std::string(t::kFarVeth) + R"(","port":)" + std::to_string(port) +
                    R"(,"uuid":")" + kUuid + R"("},)";
    if (tls) {
        c += R"("reality":{"public_key":")" + t::ServerKeys().public_base64 +
             R"(","short_id":"","server_name":"localhost","fingerprint":"chrome"},)";
    }
    return c + R"("tun":{"name":")" + kAdapter + R"(","address":"10.0.0.2","netmask":"255.255.255.0","mtu":1500}})";
}

// The engine's ERROR lines so far: a packet it dropped shows up there.
void count_errors(Row& row) {
    char* text = zelk_vpn_get_logs(1000);
    const std::string logs = text ? text : "";
    zelk_free_string(text);
    for (size_t at = logs.find("ERROR: "); at != std::string::npos; at = logs.find("ERROR: ", at + 1)) {
        if (row.errors++ == 0) row.first_error = logs.substr(at, logs.find('"', at) - at);
    }
}

std::string percent(uint64_t delivered, uint64_t offered) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%",
                  offered == 0 ? 0.0 : 100.0 * (1.0 - static_cast<double>(delivered) / static_cast<double>(offered)));
    return buf;
}

void print_table(const std::vector<Row>& rows) {
    std::printf("%-46s %13s  %15s  %15s  %15s  %13s\n", "", "TCP MiB/s", "engine s/GiB", "stand-in s/GiB", "UDP loss",
                "req/resp us");
    std::printf("%-46s %6s %6s  %7s %7s  %7s %7s  %7s %7s  %6s %6s\n", "", "up", "down", "up", "down", "up", "down", "64 B",
                "1400 B", "p50", "p99");
    for (const Row& r : rows) {
        auto per_gib = [&](size_t phase, Side side) {
            const Phase& p = r.phases[phase];
            const auto it = p.usage.cpu.find(side);
            return it == p.usage.cpu.end() ? 0.0 : it->second / (static_cast<double>(p.bytes) / (1 << 30));
        };
        if (!r.failure.empty()) {
            std::printf("%-46s (failed: %s)\n", r.name.c_str(), r.failure.c_str());
            continue;
        }
        if (r.phases.empty()) {
            std::printf("%-46s (did not start)\n", r.name.c_str());
            continue;
        }
        if (r.tunnel) {
            std::printf("%-46s %6.0f %6.0f  %7.2f %7.2f  %7.2f %7.2f  %7s %7s  %6.0f %6.0f\n", r.name.c_str(), r.up, r.down,
                        per_gib(0, Side::Engine), per_gib(1, Side::Engine), per_gib(0, Side::StandIn),
                        per_gib(1, Side::StandIn), percent(r.delivered[0], r.offered[0]).c_str(),
                        percent(r.delivered[1], r.offered[1]).c_str(), r.p50, r.p99);
        } else {
            std::printf("%-46s %6.0f %6.0f  %7s %7s  %7s %7s  %7s %7s  %6.0f %6.0f\n", r.name.c_str(), r.up, r.down, "-",
                        "-", "-", "-", percent(r.delivered[0], r.offered[0]).c_str(),
                        percent(r.delivered[1], r.offered[1]).c_str(), r.p50, r.p99);
        }
    }
}

// The engine's rows against the bare C tunnel's: speed (ours / its), CPU per GiB (ours, the
// engine's workers and the stand-in's threads, / its process) and the requests' p99 (ours / its).
void print_against_bare(const std::vector<Row>& rows) {
    const auto bare = std::find_if(rows.begin(), rows.end(), [](const Row& r) { return r.name == kBareRow; });
    if (bare == rows.end() || bare->phases.size() < 2 || !bare->failure.empty()) return;
    auto cpu_per_gib = [](const Row& r, size_t phase) {
        const Phase& p = r.phases[phase];
        double cpu = 0;
        for (Side side : {Side::Engine, Side::StandIn}) {
            if (const auto it = p.usage.cpu.find(side); it != p.usage.cpu.end()) cpu += it->second;
        }
        return cpu / (static_cast<double>(p.bytes) / (1 << 30));
    };
    std::printf("\nAgainst the bare C tunnel (ours / its; CPU: engine + stand-in per GiB / its process's):\n");
    std::printf("%-46s %6s %6s  %7s %7s  %6s\n", "", "up", "down", "CPU up", "CPU dn", "p99");
    for (const Row& r : rows) {
        if (!r.tunnel || &r == &*bare || r.phases.size() < 2 || !r.failure.empty()) continue;
        std::printf("%-46s %6.2f %6.2f  %7.2f %7.2f  %6.2f\n", r.name.c_str(), r.up / bare->up, r.down / bare->down,
                    cpu_per_gib(r, 0) / cpu_per_gib(*bare, 0), cpu_per_gib(r, 1) / cpu_per_gib(*bare, 1), r.p99 / bare->p99);
    }
}

void print_sides(const std::vector<Row>& rows) {
    std::printf(
        "\nWhere the time went: CPU seconds per second of each run by side; the busiest threads with the share\n"
        "of the run they were on a CPU + the share they were ready but waited for one (a busy machine); the\n"
        "stage that set the pace when one thread was busy throughout.\n");
    for (const Row& r : rows) {
        if (!r.tunnel || r.phases.empty() || !r.failure.empty()) continue;
        std::printf("%s\n", r.name.c_str());
        if (r.errors > 0) std::printf("  engine log: %zu ERROR lines, the first: %s\n", r.errors, r.first_error.c_str());
        for (size_t k = 0; k < r.phases.size(); ++k) {
            const Phase& p = r.phases[k];
            std::printf("  %-9s", p.name.c_str());
            for (Side side : {Side::Engine, Side::StandIn, Side::FarEnd, Side::Client}) {
                const auto it = p.usage.cpu.find(side);
                std::printf(" %s %.2f", side_name(side), it == p.usage.cpu.end() ? 0.0 : it->second / p.usage.seconds);
            }
            std::printf(" | busiest:");
            for (size_t i = 0; i < std::min<size_t>(3, p.usage.busiest.size()); ++i) {
                const auto& b = p.usage.busiest[i];
                std::printf(" %s (%s) %.0f%%+%.0f%%", b.name.c_str(), side_name(b.side), 100 * b.share, 100 * b.waiting);
            }
            // The thread that wanted a CPU most: on one, or ready and waiting for one.
            const Usage::Busy* top = nullptr;
            for (const auto& b : p.usage.busiest) {
                if (!top || b.share + b.waiting > top->share + top->waiting) top = &b;
            }
            if (top && top->share >= 0.85) {
                std::printf(" -> paced by the %s (%s)", side_name(top->side), top->name.c_str());
            } else if (top && top->share + top->waiting >= 0.85) {
                std::printf(" -> paced by a busy machine (%s waited for a CPU %.0f%% of the run)", top->name.c_str(),
                            100 * top->waiting);
            }
            std::printf("\n");
            if (k < 2)
                std::printf("            %llu segments sent again\n", static_cast<unsigned long long>(r.retransmitted[k]));
            if (k == 2 || k == 3) {
                const int u = static_cast<int>(k) - 2;
                const DropCounts& d = r.lost[u];
                std::printf(
                    "            lost %llu of %llu: %llu in %s's queue, %llu in the Wintun ring, %llu at the far "
                    "device, %llu at the UDP socket\n",
                    static_cast<unsigned long long>(r.offered[u] - r.delivered[u]),
                    static_cast<unsigned long long>(r.offered[u]), static_cast<unsigned long long>(d.device_queue), kAdapter,
                    static_cast<unsigned long long>(d.ring), static_cast<unsigned long long>(d.far_device),
                    static_cast<unsigned long long>(d.socket));
            }
        }
    }
}

// zelk_engine_bench's raw-stream cases of our client into its own sink, run as a child: the
// lines of its table up to the cases through v2ray, which are not run here.
// A child of the bench whose lines are passed on until one starts with stop; true when it printed
// any. It is ended with the run however the run ends.
bool pass_on_lines(const std::vector<std::string>& argv, const std::string& stop) {
    std::unique_ptr<t::PeerProcess> child;
    try {
        child = std::make_unique<t::PeerProcess>(argv);
    } catch (const std::exception&) {
        return false;
    }
    keep_child(child->pid());
    bool printed = false;
    while (auto line = child->wait_for_line("", std::chrono::seconds(600))) {
        if (!stop.empty() && line->rfind(stop, 0) == 0) break;
        std::printf("%s\n", line->c_str());
        std::fflush(stdout);
        printed = true;
    }
    forget_child(child->pid());
    return printed;
}

void print_raw_stream(uint64_t mib) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../bin/zelk_engine_bench";
    std::printf("\nRaw stream, no TUN device and no packet loops (zelk_engine_bench %llu 1 1,2,4,11):\n",
                static_cast<unsigned long long>(mib));
    std::fflush(stdout);
    if (!pass_on_lines({exe.string(), std::to_string(mib), "1", "1,2,4,11"}, "")) {
        std::printf("  (zelk_engine_bench did not run: %s)\n", exe.c_str());
    }
}

}  // namespace

// This program again with the stand-in's memory back end, for the engine-alone table.
void print_engine_alone(uint64_t mib) {
    std::printf(
        "\nThe engine alone: the stand-in's memory back end as the adapter (no TUN device, no stand-in\n"
        "thread), own far ends on loopback; 1500-byte packets, %llu MiB each way:\n",
        static_cast<unsigned long long>(mib));
    std::fflush(stdout);
    const std::vector<std::string> argv = {"env", "ZELK_WINTUN_BACKEND=memory",
                                           std::filesystem::read_symlink("/proc/self/exe").string(), "--engine-alone",
                                           std::to_string(mib)};
    if (!pass_on_lines(argv, "")) std::printf("  (the engine-alone run failed)\n");
}

int run_bench(uint64_t total, const std::function<bool(const std::string&)>& want, uint64_t raw_mib);

namespace {

struct Options {
    uint64_t mib = 256;
    std::string rows = "veth,bare,plain,tls,v2ray";
    uint64_t raw_mib = 256;
    bool engine_alone = false;  // the child run of the engine-alone table
};

std::optional<uint64_t> mib_option(const std::string& text, bool zero_allowed) {
    const auto mib = whole_number(text);
    if (!mib || (*mib == 0 && !zero_allowed) || *mib > (1u << 20)) return std::nullopt;
    return mib;
}

// The options, or the exit code when the program ends here (usage shown, or options refused).
std::variant<Options, int> read_options(int argc, char** argv) {
    if (asks_for_help(argc, argv)) {
        std::printf("%s", kUsage);
        return 0;
    }
    Options o;
    if (argc > 1 && std::string(argv[1]) == "--engine-alone") {
        const auto mib = argc == 3 ? mib_option(argv[2], false) : std::nullopt;
        if (!mib) return refuse_options(argv[0], "--engine-alone takes the MiB per run", kUsage);
        o.engine_alone = true;
        o.mib = *mib;
        return o;
    }
    if (argc > 4) return refuse_options(argv[0], "too many options", kUsage);
    if (argc > 1) {
        const auto mib = mib_option(argv[1], false);
        if (!mib)
            return refuse_options(argv[0], std::string("MiB per TCP run must be 1 to 1048576, got '") + argv[1] + "'",
                                  kUsage);
        o.mib = *mib;
    }
    if (argc > 2) {
        o.rows = argv[2];
        std::istringstream list(o.rows);
        for (std::string item; std::getline(list, item, ',');) {
            if (std::find(std::begin(kRows), std::end(kRows), item) == std::end(kRows)) {
                return refuse_options(argv[0], "no row '" + item + "'", kUsage);
            }
        }
        if (o.rows.empty()) return refuse_options(argv[0], "no rows given", kUsage);
    }
    if (argc > 3) {
        const auto mib = mib_option(argv[3], true);
        if (!mib)
            return refuse_options(argv[0], std::string("MiB per raw-stream run must be 0 to 1048576, got '") + argv[3] + "'",
                                  kUsage);
        o.raw_mib = *mib;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const auto read = read_options(argc, argv);
    if (const int* code = std::get_if<int>(&read)) return *code;
    const Options& options = std::get<Options>(read);
    // The TLS far end writes through OpenSSL's socket writes, which carry no MSG_NOSIGNAL: an
    // engine that hangs up at the end of a row must not end the bench.
    signal(SIGPIPE, SIG_IGN);
    // Made now, before the first timed run.
    (void)Pattern::get();
    (void)Pattern::udp();
    if (options.engine_alone) {
        clean_up_on_signals();
        return run_engine_alone(options.mib);
    }
    const uint64_t total = options.mib << 20;
    const std::string wanted = options.rows;
    const uint64_t raw_mib = options.raw_mib;
    auto want = [&](const std::string& row) { return ("," + wanted + ",").find("," + row + ",") != std::string::npos; };
    if (auto why = t::enter_private_namespace()) {
        const bool required = std::getenv(t::kRequireEnv) != nullptr && *std::getenv(t::kRequireEnv) != '\0';
        std::cerr << (required ? "FAILED: " : "SKIPPED: ")
                  << "the TUN bench needs TUN devices and network namespaces: " << *why << "\n";
        return required ? 1 : t::kSkipCode;
    }
    clean_up_on_signals();
    try {
        return run_bench(total, want, raw_mib);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the TUN bench stopped: %s\n", e.what());
        clean_up();
        std::_Exit(1);
    }
}

// The bare C tunnel's row: zelk_bare_tunnel beside this program, its device given the TUN
// adapter's address and route, its connection handed to the gateway by the bare far end. Its
// process counts as the engine's side.
Row bare_row(Bench& bench, ThreadCensus& census, uint64_t total) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zelk_bare_tunnel";
    std::unique_ptr<t::PeerProcess> tunnel;
    Row row{kBareRow, true};
    try {
        tunnel = std::make_unique<t::PeerProcess>(
            std::vector<std::string>{exe.string(), kBareDevice, t::kFarVeth, std::to_string(kBare)});
        keep_child(tunnel->pid());
        if (!tunnel->wait_for_line("ready")) throw std::runtime_error("did not start: " + tunnel->output());
        t::run({"ip", "link", "set", kBareDevice, "up", "txqueuelen", "8192"});
        t::run({"ip", "addr", "add", "10.0.0.2/24", "dev", kBareDevice});
        t::run({"ip", "route", "add", t::kTestSubnet, "dev", kBareDevice});
        census.tunnel_processes = {tunnel->pid()};
        row = bench.measure(kBareRow, t::kTestHost, total, true, kBareDevice);
    } catch (const std::exception& e) {
        row.failure = e.what();
    }
    census.tunnel_processes.clear();
    // Its device, address and route go with it.
    if (tunnel) forget_child(tunnel->pid());
    tunnel.reset();
    return row;
}

int run_bench(uint64_t total, const std::function<bool(const std::string&)>& want, uint64_t raw_mib) {
    pthread_setname_np(pthread_self(), "bench-client");
    t::TempDir dir;
    keep_folder(dir.path());
    auto host = zelk::winsim::Host::open({dir.path() / "host.json", ""}, zelk::winsim::sampleHost("wired"));
    setenv(zelk::winsim::kStateEnv, (dir.path() / "host.json").c_str(), 1);
    t::FarNamespace far;
    t::PacketGateway gateway(far);
    HostServices services(far);
    const auto pin = t::make_test_certificate(dir.path());
    zelk::engine::reality::set_test_certificate_pin(pin);
    OwnVlessServer plain(far, gateway, kOwnPlain);
    OwnVlessServer tls(far, gateway, kOwnTls, dir.path() / "cert.pem", dir.path() / "key.pem");
    BareFarEnd bare(far, gateway, kBare);
    ThreadCensus census;
    std::unique_ptr<t::PeerProcess> v2ray;
    if (want("v2ray")) {
        std::ofstream(dir.path() / "v2ray.json")
            << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":")" << t::kFarVeth << R"(","port":)" << kV2rayTls
            << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUuid
            << R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
            << (dir.path() / "cert.pem").string() << R"(","keyFile":")" << (dir.path() / "key.pem").string()
            << R"("}]}}}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" << gateway.port()
            << R"("}}]})";
        auto argv_v2 = far.enter();
        argv_v2.insert(argv_v2.end(), {"v2ray", "-config", (dir.path() / "v2ray.json").string()});
        v2ray = std::make_unique<t::PeerProcess>(argv_v2);
        keep_child(v2ray->pid());
        census.far_processes.push_back(v2ray->pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double load_before = load_average();

    // The console lines of start and stop would bury the table.
    std::fflush(stdout);
    const int saved = dup(1), saved_err = dup(2);
    {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
        (void)null;
        (void)null_err;
    }
    Bench bench(far, services, census);
    std::vector<Row> rows;
    if (want("veth")) {
        try {
            rows.push_back(bench.measure("veth pair alone", t::kFarVeth, total, false));
        } catch (const std::exception& e) {
            Row failed{"veth pair alone", false};
            failed.failure = e.what();
            rows.push_back(failed);
        }
    }
    if (want("bare")) rows.push_back(bare_row(bench, census, total));
    // The runtime's workers are the threads the first init starts.
    const auto before = thread_ids();
    struct Tunnel {
        const char* key;
        std::string name;
        uint16_t port;
        bool tls;
    };
    const std::vector<Tunnel> tunnels = {{"plain", "tunnel, plain VLESS (own far end)", kOwnPlain, false},
                                         {"tls", "tunnel, VLESS over TLS 1.3 (own far end)", kOwnTls, true},
                                         {"v2ray", "tunnel, VLESS over TLS (v2ray 4.34, reference)", kV2rayTls, true}};
    for (const Tunnel& tunnel : tunnels) {
        if (!want(tunnel.key)) continue;
        const bool initialized = zelk_vpn_init(config(tunnel.port, tunnel.tls).c_str()) == 0;
        if (census.engine.empty()) {
            for (pid_t tid : thread_ids()) {
                if (!before.count(tid)) census.engine.insert(tid);
            }
        }
        if (!initialized || zelk_vpn_start() != 0) {
            rows.push_back(Row{tunnel.name + ": start failed", true});
            zelk_vpn_cleanup();
            continue;
        }
        // A row that fails (a far end that refuses, a peer that died) is reported and the run
        // goes on with the engine stopped.
        try {
            t::run({"ip", "addr", "add", "10.0.0.2/24", "dev", kAdapter});
            t::run({"ip", "route", "add", t::kTestSubnet, "dev", kAdapter});
            rows.push_back(bench.measure(tunnel.name, t::kTestHost, total, true));
            count_errors(rows.back());
        } catch (const std::exception& e) {
            Row failed{tunnel.name, true};
            failed.failure = e.what();
            rows.push_back(failed);
        }
        zelk_vpn_stop();
        zelk_vpn_cleanup();
    }
    std::fflush(stdout);
    dup2(saved, 1);
    dup2(saved_err, 2);

    std::printf(
        "TUN path: %llu MiB per TCP run; UDP floods of %llu datagrams offered at 100k pps; %d requests of 64 "
        "bytes; %ld CPUs; load average %.1f before, %.1f after\n",
        static_cast<unsigned long long>(total >> 20), static_cast<unsigned long long>(kDatagrams), kRequests - kWarmup,
        sysconf(_SC_NPROCESSORS_ONLN), load_before, load_average());
    if (want("tls")) std::printf("Own TLS far end: %s\n", tls.cipher().c_str());
    print_table(rows);
    std::printf(
        "engine s/GiB: the engine's runtime workers; stand-in s/GiB: the stand-in wintun.dll's threads (this\n"
        "machine's Wintun), per GiB carried.\n");
    print_against_bare(rows);
    print_sides(rows);
    if (raw_mib > 0) {
        print_engine_alone(raw_mib);
        print_raw_stream(raw_mib);
    }
    std::fflush(stdout);
    const bool all_ran = std::none_of(rows.begin(), rows.end(),
                                      [](const Row& r) { return r.phases.empty() || !r.failure.empty(); });
    // v2ray and the key's folder go now; the rest of the far end ends with the process (the
    // services' threads block in accept, so no destructor runs for them).
    forget_child(v2ray ? v2ray->pid() : 0);
    v2ray.reset();
    clean_up();
    std::_Exit(all_ran ? 0 : 1);
}
