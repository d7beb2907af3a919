// The tunnel's throughput, loss, latency and CPU cost, end to end through the TUN device: the
// engine in its own network namespace with the stand-in wintun.dll, the far end in a second one
// behind a veth pair (as in the tunnel tests), the test host's sink, source and echo behind the
// far end's packet gateway. Rows: the veth pair alone (the baseline), the tunnel through a plain
// VLESS far end of the bench's own (it hands the stream straight to the gateway), and the tunnel
// through v2ray 4.34's VLESS over TLS (the test build's pinned certificate).
//
// Engine CPU is the CPU time of the engine's task runtime threads, per GiB carried.
// Usage: zelk_engine_tun_bench [MiB per TCP run, default 256]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/tests/reality/peer_fixture.h"
#include "engine/tests/tunnel/gateway.h"
#include "engine/tests/tunnel/netns.h"
#include "winsim/host.h"
#include "winsim/samples.h"

namespace t = zelk::engine::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint16_t kSink = 5001, kSource = 5002, kUdpSink = 5003, kEcho = 5004, kOwnServer = 9443, kV2rayTls = 9444;
const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

sockaddr_in address_of(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int listen_any(int type, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = address_of("0.0.0.0", port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    if (type == SOCK_STREAM) ::listen(s, 16);
    return s;
}

// The test host's services, reached over the veth pair or through the tunnel.
struct Services {
    std::atomic<uint64_t> sunk{0}, datagrams{0};
    std::atomic<uint64_t> source_bytes{0};
    int tcp_sink = -1, tcp_source = -1, udp = -1, echo = -1;

    explicit Services(const t::FarNamespace& far) {
        far.inside([&] {
            tcp_sink = listen_any(SOCK_STREAM, kSink);
            tcp_source = listen_any(SOCK_STREAM, kSource);
            udp = listen_any(SOCK_DGRAM, kUdpSink);
            echo = listen_any(SOCK_STREAM, kEcho);
            const int size = 8 << 20;
            setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        });
        std::thread([this] {
            for (int c; (c = ::accept4(tcp_sink, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::thread([this, c] {
                    std::vector<char> buf(1 << 20);
                    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) sunk += static_cast<uint64_t>(n);
                    ::close(c);
                }).detach();
            }
        }).detach();
        std::thread([this] {
            for (int c; (c = ::accept4(tcp_source, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::thread([this, c] {
                    std::vector<char> buf(256 * 1024, 'z');
                    for (uint64_t sent = 0; sent < source_bytes;) {
                        const ssize_t n = ::send(c, buf.data(), std::min<uint64_t>(buf.size(), source_bytes - sent), MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<uint64_t>(n);
                    }
                    ::close(c);
                }).detach();
            }
        }).detach();
        std::thread([this] {
            std::vector<char> buf(65536);
            while (::recv(udp, buf.data(), buf.size(), 0) >= 0) ++datagrams;
        }).detach();
        std::thread([this] {
            for (int c; (c = ::accept4(echo, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                std::thread([c] {
                    const int one = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    std::vector<char> buf(65536);
                    for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
};

// A plain VLESS server of the bench's own: it reads the request header, answers it and hands
// the connection to the gateway.
void own_far_end(const t::FarNamespace& far, t::PacketGateway& gateway) {
    int s = -1;
    far.inside([&] {
        s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const auto a = address_of(t::kFarVeth, kOwnServer);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        ::listen(s, 8);
    });
    std::thread([s, &gateway] {
        for (int c; (c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            std::vector<uint8_t> head, buf(65536);
            size_t need = 18;
            bool ok = true;
            while (head.size() < need) {
                const ssize_t n = ::read(c, buf.data(), buf.size());
                if (n <= 0) {
                    ok = false;
                    break;
                }
                head.insert(head.end(), buf.begin(), buf.begin() + n);
                if (head.size() >= 18) need = 18u + head[17] + 4;
                if (head.size() >= need && need == 18u + head[17] + 4) need += 1 + head[need];
            }
            if (!ok) {
                ::close(c);
                continue;
            }
            const uint8_t response[2] = {0, 0};
            ::send(c, response, 2, MSG_NOSIGNAL);
            gateway.serve(c, std::vector<uint8_t>(head.begin() + static_cast<std::ptrdiff_t>(need), head.end()));
        }
    }).detach();
}

std::set<int> thread_ids() {
    std::set<int> out;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
        }
        closedir(d);
    }
    return out;
}

double thread_cpu(const std::set<int>& tids) {
    double total = 0;
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int tid : tids) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        std::istringstream f(line.substr(line.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) f >> skip;
        unsigned long long ut = 0, st = 0;
        f >> ut >> st;
        total += static_cast<double>(ut + st) / tick;
    }
    return total;
}

struct Row {
    std::string name;
    double up = 0, down = 0, cpu_up = 0, cpu_down = 0;
    uint64_t udp_offered[2] = {0, 0}, udp_delivered[2] = {0, 0};
    double p50 = 0, p99 = 0;
};

int connect_to(const std::string& ip, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto a = address_of(ip, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect " + ip);
    return s;
}

Row measure(const std::string& name, const std::string& ip, Services& svc, uint64_t total, const std::set<int>& engine) {
    Row row{name};
    const double gib = static_cast<double>(total) / (1 << 30);
    {  // TCP up
        const uint64_t base = svc.sunk;
        const int s = connect_to(ip, kSink);
        std::vector<char> chunk(64 * 1024, 'u');
        const double cpu0 = thread_cpu(engine);
        const auto t0 = Clock::now();
        for (uint64_t sent = 0; sent < total;) {
            const ssize_t n = ::send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<uint64_t>(n);
        }
        while (svc.sunk - base < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        row.up = static_cast<double>(total) / (1 << 20) / secs;
        row.cpu_up = (thread_cpu(engine) - cpu0) / gib;
        ::close(s);
    }
    {  // TCP down
        svc.source_bytes = total;
        const double cpu0 = thread_cpu(engine);
        const auto t0 = Clock::now();
        const int s = connect_to(ip, kSource);
        std::vector<char> buf(1 << 20);
        uint64_t got = 0;
        for (ssize_t n; (n = ::read(s, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(n);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        row.down = static_cast<double>(got) / (1 << 20) / secs;
        row.cpu_down = (thread_cpu(engine) - cpu0) / gib;
        ::close(s);
    }
    for (int k = 0; k < 2; ++k) {  // UDP floods at 100k pps for one second
        const size_t size = k == 0 ? 64 : 1400;
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const auto to = address_of(ip, kUdpSink);
        std::vector<char> payload(size, 'f');
        const uint64_t base = svc.datagrams;
        const auto t0 = Clock::now();
        uint64_t sent = 0;
        for (uint64_t i = 0; i < 100'000; ++i) {
            // Paced: datagram i leaves no earlier than i × 10 µs after the start.
            while (Clock::now() - t0 < std::chrono::microseconds(i * 10)) {
            }
            if (::sendto(s, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        row.udp_offered[k] = sent;
        row.udp_delivered[k] = svc.datagrams - base;
        ::close(s);
    }
    {  // request/response, 64 bytes
        const int s = connect_to(ip, kEcho);
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<double> rtts;
        char buf[64] = {};
        for (int i = 0; i < 3000; ++i) {
            const auto t0 = Clock::now();
            ::send(s, buf, sizeof buf, MSG_NOSIGNAL);
            size_t got = 0;
            while (got < sizeof buf) {
                const ssize_t n = ::read(s, buf + got, sizeof buf - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (i >= 100) rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(rtts.begin(), rtts.end());
        row.p50 = rtts[rtts.size() / 2];
        row.p99 = rtts[rtts.size() * 99 / 100];
        ::close(s);
    }
    return row;
}

std::string config(uint16_t port, bool tls) {
    std::string c = R"({"vless":{"address":")" + std::string(t::kFarVeth) + R"(","port":)" + std::to_string(port) +
                    R"(,"uuid":")" + kUuid + R"("},)";
    if (tls) c += R"("reality":{"public_key":")" + t::ServerKeys().public_base64 + R"(","short_id":"","server_name":"localhost","fingerprint":"chrome"},)";
    return c + R"("tun":{"name":"zelk0","address":"10.0.0.2","netmask":"255.255.255.0","mtu":1500}})";
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 256) << 20;
    if (auto why = t::enter_private_namespace()) {
        std::cerr << "the TUN bench needs TUN devices and network namespaces: " << *why << "\n";
        return t::kSkipCode;
    }
    t::TempDir dir;
    auto host = zelk::winsim::Host::open({dir.path() / "host.json", ""}, zelk::winsim::sampleHost("wired"));
    setenv(zelk::winsim::kStateEnv, (dir.path() / "host.json").c_str(), 1);
    t::FarNamespace far;
    t::PacketGateway gateway(far);
    Services services(far);
    own_far_end(far, gateway);
    const auto pin = t::make_test_certificate(dir.path());
    zelk::engine::reality::set_test_certificate_pin(pin);
    std::ofstream(dir.path() / "v2ray.json")
        << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":")" << t::kFarVeth << R"(","port":)" << kV2rayTls
        << R"(,"protocol":"vless","settings":{"clients":[{"id":")" << kUuid
        << R"("}],"decryption":"none"},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")"
        << (dir.path() / "cert.pem").string() << R"(","keyFile":")" << (dir.path() / "key.pem").string()
        << R"("}]}}}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" << gateway.port() << R"("}}]})";
    auto argv_v2 = far.enter();
    argv_v2.insert(argv_v2.end(), {"v2ray", "-config", (dir.path() / "v2ray.json").string()});
    t::PeerProcess v2ray(argv_v2);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // The console lines of start and stop would bury the table.
    std::fflush(stdout);
    const int saved = dup(1);
    const int saved_err = dup(2);
    {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
        std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
        (void)null_err;
    }
    std::vector<Row> rows;
    rows.push_back(measure("veth pair alone", t::kFarVeth, services, total, {}));
    // The runtime's workers are the threads the first init starts; far-end threads come later.
    const auto before = thread_ids();
    std::set<int> engine;
    for (auto [name, port, tls] : {std::tuple{"tunnel, plain VLESS (own far end)", kOwnServer, false},
                                   std::tuple{"tunnel, VLESS over TLS (v2ray 4.34)", kV2rayTls, true}}) {
        const bool initialized = zelk_vpn_init(config(port, tls).c_str()) == 0;
        if (engine.empty()) {
            for (int tid : thread_ids()) {
                if (!before.count(tid)) engine.insert(tid);
            }
        }
        if (!initialized || zelk_vpn_start() != 0) {
            rows.push_back(Row{std::string(name) + ": start failed"});
            zelk_vpn_cleanup();
            continue;
        }
        t::run({"ip", "addr", "add", "10.0.0.2/24", "dev", "zelk0"});
        t::run({"ip", "route", "add", t::kTestSubnet, "dev", "zelk0"});
        rows.push_back(measure(name, t::kTestHost, services, total, engine));
        zelk_vpn_stop();
        zelk_vpn_cleanup();
    }
    std::fflush(stdout);
    dup2(saved, 1);
    dup2(saved_err, 2);

    std::printf("TUN path, %llu MiB per TCP run; UDP floods offered at 100k pps for 1 s; 2900 requests of 64 bytes; %ld CPUs\n",
                static_cast<unsigned long long>(total >> 20), sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-40s %8s %8s %11s %11s %15s %15s %8s %8s\n", "", "up MiB/s", "dn MiB/s", "CPU s/GiB up",
                "CPU s/GiB dn", "UDP 64 B loss", "UDP 1400 B loss", "p50 us", "p99 us");
    for (const Row& r : rows) {
        auto loss = [&](int k) {
            if (r.udp_offered[k] == 0) return 0.0;
            return 100.0 * (1.0 - static_cast<double>(r.udp_delivered[k]) / static_cast<double>(r.udp_offered[k]));
        };
        std::printf("%-40s %8.0f %8.0f %11.2f %11.2f %14.2f%% %14.2f%% %8.0f %8.0f\n", r.name.c_str(), r.up, r.down,
                    r.cpu_up, r.cpu_down, loss(0), loss(1), r.p50, r.p99);
    }
    std::printf("UDP delivered/offered:");
    for (const Row& r : rows) {
        std::printf(" [%s: %llu/%llu, %llu/%llu]", r.name.c_str(), static_cast<unsigned long long>(r.udp_delivered[0]),
                    static_cast<unsigned long long>(r.udp_offered[0]), static_cast<unsigned long long>(r.udp_delivered[1]),
                    static_cast<unsigned long long>(r.udp_offered[1]));
    }
    std::printf("\nCPU s/GiB: the engine's task runtime threads per GiB carried (not shown for the veth pair).\n");
    std::fflush(stdout);
    std::_Exit(0);  // the services' threads block in accept; nothing needs tearing down
}
