// Bulk upload throughput and client CPU cost on loopback, every client in one run on the same
// machine, all pushing into the same receiving end:
//   - RealityStream: 64 KiB writes of a VLESS stream;
//   - VlessClient over TLS 1.3 and over plain TCP: 1500-byte IP packets handed over with
//     send_batch, up to kMaxBatch at a time from the client's strand, as the engine's outbound
//     loop hands over what one pass took from the adapter's ring;
//   - v2ray 4.34's own client over TLS and over plain TCP: 64 KiB writes into its
//     dokodemo-door inbound, carried by its VLESS outbound;
//   - the cipher alone: AES-128-GCM (the suite the TLS cases run) sealing the same bytes in
//     16 KiB records on this thread, through the crypto layer the record layer uses. A client's
//     bytes per CPU-second against the cipher's show how much of its work is anything but the
//     cipher.
// Every client sends the bench's pattern (pattern.h) and every receiving end checks each byte
// that arrives against it: a run counts only when all of its bytes arrived unchanged, and the
// bench fails on the first one that did not.
// The main receiving end is the bench's VLESS sink (vless_sink.h: OpenSSL for TLS, receiving and
// decrypting on two threads per connection), built so that the figures are the clients'; its
// CPU use is printed beside them to show how far from busy it was. The same clients then run
// through v2ray's own VLESS server (its freedom outbound into a raw counting sink), where that
// server is what limits them.
//
// A run's time goes from the first byte handed to the client until the sink has all of them.
// Client CPU is the client's own: the thread our client runs on (getrusage RUSAGE_THREAD), or
// the v2ray client process (utime + stime from /proc/<pid>/stat). On loopback the kernel's
// receive work runs partly in the sender's system calls and counts there, for both clients;
// the bench's own writes into v2ray's dokodemo-door inbound count for neither.
// Runs of all cases take turns, repeated; each case shows its run of median speed, with the CPU
// figures of that same run. The pattern is made before the first run, so no run pays for it.
//
// Usage: see kUsage.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <variant>

#include <boost/asio/write.hpp>

#include "common/crypto/crypto.h"
#include "engine/bench/bench_args.h"
#include "engine/bench/pattern.h"
#include "engine/bench/vless_sink.h"
#include "engine/src/lib/packet_loops.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/src/vless/console_observer.h"
#include "engine/src/vless/vless_client.h"
#include "engine/tests/reality/peer_fixture.h"

namespace t = zelk::engine::testing;
namespace asio = boost::asio;
using namespace zelk::engine;
using zelk::engine::bench::Pattern;
using zelk::engine::bench::SinkMode;
using zelk::engine::bench::VlessSink;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kUsage =
    "Usage: zelk_engine_bench [MiB per run, default 256] [repeats, default 3] [cases, e.g. 2,3]\n"
    "  cases by their place in the printed table, 1-11 (11: the cipher alone); all by default\n";

const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";
constexpr size_t kPacket = 1500;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kRecord = reality::kMaxPlaintextFragment;

struct Figures {
    double mib_s = 0;
    double cpu_per_gib = 0;  // client CPU seconds per GiB carried
    double sys_per_gib = 0;  // of which in the kernel
    double server_busy = 0;  // receiving end's CPU seconds per second of the run
};

struct Cpu {
    double user = 0, sys = 0;
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// The calling thread's CPU time.
Cpu thread_cpu() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {seconds(ru.ru_utime), seconds(ru.ru_stime)};
}

// utime and stime of a process, all its threads.
Cpu process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// What a run costs: wall time, client CPU, and the receiving end's CPU.
class Meter {
public:
    Meter(std::function<Cpu()> client_cpu, std::function<double()> server_cpu)
        : client_cpu_(std::move(client_cpu)), server_cpu_(std::move(server_cpu)) {
        start_ = Clock::now();
        client0_ = client_cpu_();
        server0_ = server_cpu_();
    }
    Figures done(uint64_t bytes) const {
        const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
        const double gib = static_cast<double>(bytes) / (1 << 30);
        const Cpu client = client_cpu_();
        const double user = client.user - client0_.user, sys = client.sys - client0_.sys;
        return {static_cast<double>(bytes) / (1 << 20) / secs, (user + sys) / gib, sys / gib,
                (server_cpu_() - server0_) / secs};
    }

private:
    std::function<Cpu()> client_cpu_;
    std::function<double()> server_cpu_;
    Clock::time_point start_;
    Cpu client0_;
    double server0_ = 0;
};

// Where a run's bytes end up: the sink that counts them and what its CPU time is.
struct Target {
    uint16_t port = 0;
    VlessSink* sink = nullptr;
    std::function<double()> server_cpu;
};

// Waits until the sink has total bytes, all of them the pattern's.
void reach(VlessSink& sink, uint64_t total) {
    if (!sink.wait_for(total)) throw std::runtime_error(sink.fault());
}

std::string v2ray_server_config(uint16_t port, uint16_t sink, const std::string& stream) {
    return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid +
           R"("}],"decryption":"none"},"streamSettings":)" + stream +
           R"(}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(sink) + R"("}}]})";
}

std::string v2ray_client_config(uint16_t in_port, uint16_t server_port, const std::string& stream) {
    return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(in_port) +
           R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":9,"network":"tcp"}}],)"
           R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(server_port) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]},"streamSettings":)" +
           stream + "}]}";
}

VlessConfig vless_config(uint16_t port) {
    VlessConfig c;
    c.address = "127.0.0.1";
    c.port = port;
    c.uuid = *parse_uuid(kUuid);
    return c;
}

// The stream alone, with the VLESS request header written first.
asio::awaitable<Figures> stream_run(Target to, uint64_t total) {
    auto stream = co_await t::connect_reality(to.port, t::reality_config(t::ServerKeys().public_base64, ""));
    if (!stream) throw std::runtime_error(stream.error().message());
    vless::VlessRequest request;
    request.user_id = *parse_uuid(kUuid);
    request.port = 443;
    request.destination.value = std::string("www.example.com");
    (void)co_await (*stream)->write_all(vless::build_request_header(request));
    const uint64_t base = to.sink->received();
    const Meter meter(thread_cpu, to.server_cpu);
    for (uint64_t sent = 0; sent < total; sent += kChunk) {
        auto w = co_await (*stream)->write_all(Pattern::get().at(sent, kChunk));
        if (!w) throw std::runtime_error(w.error().message());
    }
    reach(*to.sink, base + total);
    const Figures figures = meter.done(total);
    (*stream)->close();
    co_return figures;
}

// Hands the client the packets as the outbound loop does: what one pass took from the ring, up to
// kMaxBatch packets, with one send_batch.
asio::awaitable<void> send_loop(std::shared_ptr<vless::VlessClient> client, uint64_t packets) {
    std::vector<std::span<const uint8_t>> batch;
    batch.reserve(kMaxBatch);
    for (uint64_t sent = 0; sent < packets;) {
        batch.clear();
        for (uint64_t k = sent; k < packets && batch.size() < kMaxBatch; ++k) {
            batch.push_back(Pattern::get().at(k * kPacket, kPacket));
        }
        auto out = co_await client->send_batch(batch);
        if (out.error) throw std::runtime_error(out.error->message());
        sent += out.taken;
    }
}

// Waits until the sink has total bytes without holding up the thread the client runs on: a send
// is done once the client has taken the packet, and its writes go on afterwards.
asio::awaitable<void> sink_reaches(VlessSink& sink, uint64_t total) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer reached(ex, asio::steady_timer::time_point::max());
    bool whole = false;
    std::thread waiter([&] {
        whole = sink.wait_for(total);
        asio::post(ex, [&] { reached.cancel(); });
    });
    co_await reached.async_wait(reality::kAsTuple);
    waiter.join();
    if (!whole) throw std::runtime_error(sink.fault());
}

// The VLESS client, IP packets in bursts.
asio::awaitable<Figures> client_run(Target to, std::optional<RealityConfig> reality, uint64_t total) {
    auto created = vless::VlessClient::create(co_await asio::this_coro::executor, vless_config(to.port), reality,
                                              std::make_shared<Logger>(), vless::console_connect_observer());
    auto client = *created;
    if (auto st = co_await client->connect(); !st) throw std::runtime_error(st.error().message());
    const uint64_t packets = total / kPacket * kPacket;
    const uint64_t base = to.sink->received();
    const Meter meter(thread_cpu, to.server_cpu);
    co_await asio::co_spawn(client->executor(), send_loop(client, packets / kPacket), asio::use_awaitable);
    co_await sink_reaches(*to.sink, base + packets);
    const Figures figures = meter.done(packets);
    co_await client->disconnect();
    co_return figures;
}

// v2ray's client, fed through its dokodemo-door inbound from this thread.
Figures v2ray_client_run(uint16_t in_port, pid_t client_pid, Target to, uint64_t total) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), in_port));
    const uint64_t base = to.sink->received();
    const Meter meter([client_pid] { return process_cpu(client_pid); }, to.server_cpu);
    for (uint64_t sent = 0; sent < total; sent += kChunk) {
        const auto chunk = Pattern::get().at(sent, kChunk);
        asio::write(socket, asio::buffer(chunk.data(), chunk.size()));
    }
    reach(*to.sink, base + total);
    return meter.done(total);
}

// AES-128-GCM alone: the pattern sealed in 16 KiB records with a TLS record header as the
// additional data, from one buffer into another, on this thread.
Figures cipher_run(uint64_t total) {
    const Bytes key(16, 0x5a);
    zelk::crypto::Aead aead(zelk::crypto::AeadAlg::Aes128Gcm, key);
    Bytes out(kRecord + zelk::crypto::kAeadTagSize);
    std::array<uint8_t, zelk::crypto::kAeadNonceSize> nonce{};
    const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
    const uint64_t records = total / kRecord;
    const Meter meter(thread_cpu, [] { return 0.0; });
    for (uint64_t n = 0; n < records; ++n) {
        for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
        if (auto st = aead.seal(nonce, header, Pattern::get().at(n * kRecord, kRecord), out.data()); !st) {
            throw std::runtime_error(st.error().message());
        }
    }
    return meter.done(records * kRecord);
}

struct Case {
    std::string name;
    std::function<Figures()> run;
    bool wanted = true;
    std::vector<Figures> runs;
    bool ran() const { return !runs.empty(); }
    // The run of median speed (the upper one of an even count), all its figures together.
    Figures median() const {
        std::vector<Figures> sorted = runs;
        std::sort(sorted.begin(), sorted.end(), [](const Figures& a, const Figures& b) { return a.mib_s < b.mib_s; });
        return sorted[sorted.size() / 2];
    }
};

void print_case(const Case& c, const char* server) {
    if (!c.ran()) return;
    const Figures f = c.median();
    std::printf("  %-46s %7.0f %9.2f %9.2f %9.2f  %s\n", c.name.c_str(), f.mib_s, f.cpu_per_gib, f.sys_per_gib,
                f.server_busy, server);
}

void print_ratio(const char* name, const Case& ours, const Case& theirs) {
    if (!ours.ran() || !theirs.ran()) return;
    const Figures a = ours.median(), b = theirs.median();
    std::printf("  %-46s %7.2f %9.2f\n", name, a.mib_s / b.mib_s, b.cpu_per_gib / a.cpu_per_gib);
}

// A client's bytes per CPU-second as a share of the cipher's alone.
void print_cipher_share(const char* name, const Case& client, const Case& cipher) {
    if (!client.ran() || !cipher.ran()) return;
    std::printf("  %-46s %6.0f%%\n", name, 100 * cipher.median().cpu_per_gib / client.median().cpu_per_gib);
}

struct Options {
    uint64_t mib = 256;
    int repeats = 3;
    std::string cases;  // empty: all
};

// The options, or the exit code when the program ends here (usage shown, or options refused).
std::variant<Options, int> read_options(int argc, char** argv, size_t case_count) {
    using namespace zelk::engine::bench;
    if (asks_for_help(argc, argv)) {
        std::printf("%s", kUsage);
        return 0;
    }
    if (argc > 4) return refuse_options(argv[0], "too many options", kUsage);
    Options o;
    if (argc > 1) {
        const auto mib = whole_number(argv[1]);
        if (!mib || *mib == 0 || *mib > (1u << 20)) {
            return refuse_options(argv[0], std::string("MiB per run must be 1 to 1048576, got '") + argv[1] + "'", kUsage);
        }
        o.mib = *mib;
    }
    if (argc > 2) {
        const auto repeats = whole_number(argv[2]);
        if (!repeats || *repeats == 0 || *repeats > 1000) {
            return refuse_options(argv[0], std::string("repeats must be 1 to 1000, got '") + argv[2] + "'", kUsage);
        }
        o.repeats = static_cast<int>(*repeats);
    }
    if (argc > 3) {
        std::istringstream list(argv[3]);
        for (std::string item; std::getline(list, item, ',');) {
            const auto n = whole_number(item);
            if (!n || *n == 0 || *n > case_count) {
                return refuse_options(argv[0], "no case '" + item + "' (1 to " + std::to_string(case_count) + ")", kUsage);
            }
        }
        if (std::string(argv[3]).empty()) return refuse_options(argv[0], "no cases given", kUsage);
        o.cases = argv[3];
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr size_t kCases = 11;
    const auto options = read_options(argc, argv, kCases);
    if (const int* code = std::get_if<int>(&options)) return *code;
    const uint64_t total = std::get<Options>(options).mib << 20;
    const int repeats = std::get<Options>(options).repeats;
    const std::string wanted = std::get<Options>(options).cases;
    // The sink's writes (response header, session tickets) may meet a client that is gone.
    signal(SIGPIPE, SIG_IGN);
    // Made now, before the first timed run.
    (void)Pattern::get();
    const std::string load_before = load_average();
    t::TempDir dir;
    const auto pin = t::make_test_certificate(dir.path());
    reality::set_test_certificate_pin(pin);
    const auto user = *parse_uuid(kUuid);
    VlessSink tls_sink(SinkMode::Tls, user, dir.path() / "cert.pem", dir.path() / "key.pem");
    VlessSink plain_sink(SinkMode::Plain, user);
    VlessSink raw_sink(SinkMode::Raw, user);

    const std::string tls_server =
        R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
        (dir.path() / "cert.pem").string() + R"(","keyFile":")" + (dir.path() / "key.pem").string() + R"("}]}})";
    const std::string tls_client =
        R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}})";
    const std::string plain = R"({"network":"tcp"})";

    // v2ray's servers (into the raw sink) and its clients: two into our sinks, two into its servers.
    const uint16_t v2_tls_port = t::free_loopback_port(), v2_plain_port = t::free_loopback_port();
    auto v2_tls = t::start_v2ray(dir.path(), "tls-server.json",
                                 v2ray_server_config(v2_tls_port, raw_sink.port(), tls_server));
    auto v2_plain = t::start_v2ray(dir.path(), "plain-server.json",
                                   v2ray_server_config(v2_plain_port, raw_sink.port(), plain));
    struct V2rayClient {
        uint16_t in_port;
        std::unique_ptr<t::PeerProcess> process;
    };
    auto v2ray_client = [&](const std::string& name, uint16_t server_port, const std::string& stream) {
        const uint16_t in = t::free_loopback_port();
        return V2rayClient{in, t::start_v2ray(dir.path(), name, v2ray_client_config(in, server_port, stream))};
    };
    auto cl_tls_sink = v2ray_client("client-tls-sink.json", tls_sink.port(), tls_client);
    auto cl_plain_sink = v2ray_client("client-plain-sink.json", plain_sink.port(), plain);
    auto cl_tls_v2 = v2ray_client("client-tls-v2ray.json", v2_tls_port, tls_client);
    auto cl_plain_v2 = v2ray_client("client-plain-v2ray.json", v2_plain_port, plain);
    for (uint16_t port :
         {v2_tls_port, v2_plain_port, cl_tls_sink.in_port, cl_plain_sink.in_port, cl_tls_v2.in_port, cl_plain_v2.in_port}) {
        if (!t::wait_for_listener(port)) {
            std::cerr << "v2ray did not start\n";
            return 1;
        }
    }

    auto sink_cpu = [](VlessSink& s) { return [&s] { return s.cpu_seconds(); }; };
    auto process_busy = [](const t::PeerProcess& p) {
        return [pid = p.pid()] {
            const Cpu c = process_cpu(pid);
            return c.user + c.sys;
        };
    };
    const Target tls_target{tls_sink.port(), &tls_sink, sink_cpu(tls_sink)};
    const Target plain_target{plain_sink.port(), &plain_sink, sink_cpu(plain_sink)};
    const Target v2_tls_target{v2_tls_port, &raw_sink, process_busy(*v2_tls)};
    const Target v2_plain_target{v2_plain_port, &raw_sink, process_busy(*v2_plain)};
    const auto reality_settings = t::reality_config(t::ServerKeys().public_base64, "");

    auto stream_case = [&](const Target& to) {
        return [&, to] { return t::run_coroutine<Figures>([&] { return stream_run(to, total); }); };
    };
    auto client_case = [&](const Target& to, std::optional<RealityConfig> reality) {
        return [&, to, reality] { return t::run_coroutine<Figures>([&] { return client_run(to, reality, total); }); };
    };
    auto v2ray_case = [&](const V2rayClient& c, const Target& to) {
        return [&, to] { return v2ray_client_run(c.in_port, c.process->pid(), to, total); };
    };
    std::vector<Case> cases = {
        {"RealityStream, 64 KiB writes, TLS", stream_case(tls_target)},
        {"VlessClient, 1500-byte packets, TLS", client_case(tls_target, reality_settings)},
        {"v2ray client, TLS", v2ray_case(cl_tls_sink, tls_target)},
        {"VlessClient, 1500-byte packets, plain", client_case(plain_target, std::nullopt)},
        {"v2ray client, plain", v2ray_case(cl_plain_sink, plain_target)},
        {"RealityStream, 64 KiB writes, TLS", stream_case(v2_tls_target)},
        {"VlessClient, 1500-byte packets, TLS", client_case(v2_tls_target, reality_settings)},
        {"v2ray client, TLS", v2ray_case(cl_tls_v2, v2_tls_target)},
        {"VlessClient, 1500-byte packets, plain", client_case(v2_plain_target, std::nullopt)},
        {"v2ray client, plain", v2ray_case(cl_plain_v2, v2_plain_target)},
        {"AES-128-GCM alone, 16 KiB records", [&] { return cipher_run(total); }},
    };
    if (cases.size() != kCases) throw std::logic_error("the case count is out of date");

    // The handshake and connect banners and the client's log go to standard output; keep the
    // figures readable.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    {
        std::FILE* null = std::freopen("/dev/null", "w", stdout);
        (void)null;
    }
    if (!wanted.empty()) {
        for (auto& c : cases) c.wanted = false;
        std::istringstream list(wanted);
        for (std::string item; std::getline(list, item, ',');) cases.at(std::stoul(item) - 1).wanted = true;
    }
    std::string failed;
    for (int r = 0; r < repeats && failed.empty(); ++r) {
        for (size_t i = 0; i < cases.size() && failed.empty(); ++i) {
            Case& c = cases[i];
            if (!c.wanted) continue;
            try {
                c.runs.push_back(c.run());
            } catch (const std::exception& e) {
                failed = "case " + std::to_string(i + 1) + " (" + c.name + "): " + e.what();
            }
        }
    }
    std::fflush(stdout);
    dup2(saved_stdout, 1);
    close(saved_stdout);
    if (!failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        return 1;
    }
    const std::string load_after = load_average();

    std::printf(
        "Bulk upload on loopback, %llu MiB per run, every byte checked at the receiving end; median of %d "
        "runs; %ld CPUs, load average %s before, %s after\n",
        static_cast<unsigned long long>(total >> 20), repeats, sysconf(_SC_NPROCESSORS_ONLN), load_before.c_str(),
        load_after.c_str());
    std::printf("%-48s %7s %9s %9s %9s\n", "", "MiB/s", "CPU s/GiB", "of it sys", "srv busy");
    if (cases[10].ran()) {
        std::printf("The cipher alone (this thread, the crypto layer the record layer uses):\n");
        print_case(cases[10], "-");
    }
    auto any_ran = [&](std::initializer_list<size_t> which) {
        return std::any_of(which.begin(), which.end(), [&](size_t i) { return cases[i].ran(); });
    };
    auto pair_ran = [&](size_t a, size_t b) { return cases[a].ran() && cases[b].ran(); };
    if (any_ran({0, 1, 2, 3, 4})) {
        std::printf("Into the bench's VLESS sink (OpenSSL, %s; plain TCP):\n", tls_sink.cipher().c_str());
        for (size_t i = 0; i < 5; ++i) print_case(cases[i], "sink");
    }
    if (any_ran({5, 6, 7, 8, 9})) {
        std::printf("Through v2ray 4.34's VLESS server (freedom outbound into a raw sink):\n");
        for (size_t i = 5; i < 10; ++i) print_case(cases[i], "v2ray server");
    }
    if (pair_ran(0, 2) || pair_ran(1, 2) || pair_ran(3, 4)) {
        std::printf("Ratios into the sink (ours / v2ray's client; CPU: v2ray's s/GiB / ours):\n");
        std::printf("  %-46s %7s %9s\n", "", "speed", "CPU");
        print_ratio("RealityStream vs v2ray client over TLS", cases[0], cases[2]);
        print_ratio("VlessClient TLS vs v2ray client over TLS", cases[1], cases[2]);
        print_ratio("VlessClient plain vs v2ray client plain", cases[3], cases[4]);
    }
    if (pair_ran(5, 7) || pair_ran(6, 7) || pair_ran(8, 9)) {
        std::printf("Ratios through v2ray's server:\n");
        print_ratio("RealityStream vs v2ray client over TLS", cases[5], cases[7]);
        print_ratio("VlessClient TLS vs v2ray client over TLS", cases[6], cases[7]);
        print_ratio("VlessClient plain vs v2ray client plain", cases[8], cases[9]);
    }
    if (cases[10].ran() && any_ran({0, 1, 2})) {
        std::printf("Bytes per CPU-second as a share of AES-128-GCM's alone (into the sink):\n");
        print_cipher_share("RealityStream, TLS", cases[0], cases[10]);
        print_cipher_share("VlessClient, TLS", cases[1], cases[10]);
        print_cipher_share("v2ray client, TLS", cases[2], cases[10]);
    }
    std::printf(
        "Each row is the run of median speed with that run's CPU figures.\n"
        "CPU s/GiB: client CPU per GiB (ours: the client's thread; v2ray: its process),\n"
        "  and the part of it spent in the kernel.\n"
        "srv busy: the receiving end's CPU seconds per second of the run (sink threads, or v2ray's server).\n");
    return 0;
}
