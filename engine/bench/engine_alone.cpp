// The engine alone: the stand-in wintun.dll's memory back end in place of a TUN device (the
// bench hands the adapter 1500-byte packets as fast as its ring takes them, and takes the ones
// the engine writes), and a VLESS far end of the bench's own on loopback that counts what it
// receives and sends what it is told. No kernel network stack carries the tunnel's packets and
// no stand-in thread moves them, so the figures are the engine's own: its loops, the ring calls,
// the router and the VLESS client, plain and over TLS 1.3.
// The packets are the blocks of the bench's UDP-shaped pattern (pattern.h): the far end checks
// every byte of the stream it receives, and every packet the adapter takes down must be a
// whole block, in order (a packet the ring dropped is counted as missing, not as a fault).

#include "engine/bench/engine_alone.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/bench/leftovers.h"
#include "engine/bench/pattern.h"
#include "engine/bench/thread_cpu.h"
#include "engine/bench/tun_far_end.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/standins/wintun/wintun_sim.h"
#include "engine/tests/reality/peer_fixture.h"

#include <dlfcn.h>

namespace zelk::engine::bench {
namespace {

namespace t = zelk::engine::testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kAdapter = "zelk0";
constexpr size_t kPacket = 1500;

// The far end's side of one connection: what it received (each byte checked), and the stream
// to send on.
struct FarSide {
    std::atomic<uint64_t> received{0};
    std::shared_ptr<t::PacketStream> stream;
    std::atomic<bool> connected{false};
    StreamCheck check{Pattern::udp()};
    std::atomic<bool> faulty{false};

    void take(const uint8_t* data, size_t n) {
        if (faulty) return;
        if (!check.feed({data, n})) faulty = true;
        else received += n;
    }
};

struct Sim {
    ZelkWintunSimInjectFn inject = nullptr;
    ZelkWintunSimTakeFn take = nullptr;
};

std::string config(uint16_t port, bool tls) {
    std::string c = R"({"vless":{"address":"127.0.0.1","port":)" + std::to_string(port) +
                    R"(,"uuid":"5783a3e7-e373-51cd-8642-c83782b807c5"},)";
    if (tls) {
        c += R"("reality":{"public_key":")" + t::ServerKeys().public_base64 +
             R"(","short_id":"","server_name":"localhost","fingerprint":"chrome"},)";
    }
    return c + R"("tun":{"name":")" + kAdapter + R"(","address":"10.0.0.2","netmask":"255.255.255.0","mtu":1500}})";
}

struct Figures {
    double mib_s = 0, engine_s_gib = 0, far_busy = 0;
};

Figures figures(const Usage& u, uint64_t bytes) {
    const double gib = static_cast<double>(bytes) / (1 << 30);
    Figures f;
    f.mib_s = static_cast<double>(bytes) / (1 << 20) / u.seconds;
    f.engine_s_gib = (u.cpu.count(Side::Engine) ? u.cpu.at(Side::Engine) : 0) / gib;
    f.far_busy = (u.cpu.count(Side::FarEnd) ? u.cpu.at(Side::FarEnd) : 0) / u.seconds;
    return f;
}

template <class F>
Usage measure(const ThreadCensus& census, F run) {
    const auto before = census.snapshot();
    const auto t0 = Clock::now();
    run();
    return usage_between(before, census.snapshot(), std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace

int run_engine_alone(uint64_t mib) {
    // Whole packets each way.
    const uint64_t total = (mib << 20) / kPacket * kPacket;
    const auto dll = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "wintun.dll";
    void* lib = dlopen(dll.c_str(), RTLD_NOW);
    Sim sim;
    if (lib != nullptr) {
        sim.inject = reinterpret_cast<ZelkWintunSimInjectFn>(dlsym(lib, "ZelkWintunSimInject"));
        sim.take = reinterpret_cast<ZelkWintunSimTakeFn>(dlsym(lib, "ZelkWintunSimTake"));
    }
    if (sim.inject == nullptr || sim.take == nullptr) {
        std::printf("  (no stand-in wintun.dll beside the bench)\n");
        return 1;
    }
    t::TempDir dir;
    keep_folder(dir.path());
    zelk::engine::reality::set_test_certificate_pin(t::make_test_certificate(dir.path()));
    ThreadCensus census;
    const auto before_init = thread_ids();
    const Pattern& pattern = Pattern::udp();
    bool failed = false;
    std::printf("%-46s %8s %9s %9s  %8s %9s %9s\n", "", "up MiB/s", "eng s/GiB", "far busy", "dn MiB/s", "eng s/GiB",
                "far busy");
    for (bool tls : {false, true}) {
        FarSide far;
        OwnVlessServer server(
            [&far](std::shared_ptr<t::PacketStream> stream, std::vector<uint8_t> leftover) {
                far.take(leftover.data(), leftover.size());
                far.stream = stream;
                far.connected = true;
                std::thread reader([&far, stream] {
                    std::vector<uint8_t> buf(1 << 20);
                    for (size_t n; (n = stream->read(buf.data(), buf.size())) > 0;) far.take(buf.data(), n);
                });
                pthread_setname_np(reader.native_handle(), "far-reader");
                reader.detach();
            },
            tls ? dir.path() / "cert.pem" : std::filesystem::path{}, tls ? dir.path() / "key.pem" : std::filesystem::path{});
        std::fflush(stdout);
        const int saved = dup(1), saved_err = dup(2);
        std::FILE* quiet = std::freopen("/dev/null", "w", stdout);
        std::FILE* quiet_err = std::freopen("/dev/null", "w", stderr);
        (void)quiet;
        (void)quiet_err;
        const bool initialized = zelk_vpn_init(config(server.port(), tls).c_str()) == 0;
        // The runtime's workers are the threads the first init starts.
        if (census.engine.empty()) {
            for (pid_t tid : thread_ids()) {
                if (!before_init.count(tid)) census.engine.insert(tid);
            }
        }
        const bool started = initialized && zelk_vpn_start() == 0;
        Usage up, down;
        std::atomic<uint64_t> taken{0};
        std::atomic<bool> done{false};  // the adapter takes no more: the far end stops sending
        std::string fault;
        if (started) {
            // Up: the adapter hands over packets as fast as the ring takes them.
            up = measure(census, [&] {
                for (uint64_t k = 0; k < total / kPacket; ++k) {
                    const auto packet = pattern.block(k);
                    while (sim.inject(kAdapter, packet.data(), kPacket) != 0) std::this_thread::yield();
                }
                while (far.received < total && !far.faulty) {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            if (far.faulty) fault = "up: " + far.check.fault();
            // Down: the far end sends packets back to back, the adapter takes them.
            down = measure(census, [&] {
                std::thread sender([&] {
                    pthread_setname_np(pthread_self(), "far-sender");
                    // 170 blocks a write; no more than 1 MiB ahead of the adapter, as a
                    // flow-controlled sender would be: the Wintun ring (2 MiB) then never overflows.
                    constexpr uint64_t kWrite = 170 * kPacket;
                    for (uint64_t sent = 0; sent < total; sent += kWrite) {
                        while (sent - taken.load() > (1u << 20) && !done) std::this_thread::yield();
                        if (done) break;
                        const auto chunk = pattern.at(
                            sent, static_cast<size_t>(
                                      std::min({kWrite, total - sent, Pattern::kPeriod - sent % Pattern::kPeriod})));
                        if (!far.stream->write(chunk.data(), chunk.size())) break;
                    }
                });
                // The adapter takes packets as the system would: at once, never asleep while
                // the ring fills. A packet the engine could not write (the ring was full) never
                // comes: a second without one ends the run. Each one that comes is the next
                // block of the pattern, or one after it.
                std::vector<uint8_t> got(2048);
                uint64_t next_block = 0;
                auto last = Clock::now();
                while (taken < total && fault.empty() && Clock::now() - last < std::chrono::seconds(1)) {
                    const int32_t n = sim.take(kAdapter, got.data(), static_cast<uint32_t>(got.size()), 0);
                    if (n <= 0) {
                        std::this_thread::yield();
                        continue;
                    }
                    const auto block = pattern.block_of({got.data(), static_cast<size_t>(n)});
                    if (!block || static_cast<size_t>(n) != kPacket) {
                        fault = "down: a packet of " + std::to_string(n) + " bytes is no block the far end sent";
                        break;
                    }
                    const uint64_t ahead = (*block + Pattern::kBlocks - next_block % Pattern::kBlocks) % Pattern::kBlocks;
                    if (ahead >= Pattern::kBlocks / 2) {
                        fault = "down: block " + std::to_string(*block) + " came after block " +
                                std::to_string((next_block + Pattern::kBlocks - 1) % Pattern::kBlocks);
                        break;
                    }
                    next_block = *block + 1;
                    taken += static_cast<uint64_t>(n);
                    last = Clock::now();
                }
                done = true;
                sender.join();
            });
        }
        zelk_vpn_stop();
        zelk_vpn_cleanup();
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved, 1);
        dup2(saved_err, 2);
        const std::string name = tls ? "engine alone, VLESS over TLS 1.3 (" + server.cipher() + ")"
                                     : "engine alone, plain VLESS";
        if (!started) {
            std::printf("%-46s (did not start)\n", name.c_str());
            continue;
        }
        if (!fault.empty()) {
            std::printf("%-46s (failed: %s)\n", name.c_str(), fault.c_str());
            failed = true;
            continue;
        }
        const Figures u = figures(up, total), d = figures(down, taken);
        std::printf("%-46s %8.0f %9.2f %9.2f  %8.0f %9.2f %9.2f", name.c_str(), u.mib_s, u.engine_s_gib, u.far_busy, d.mib_s,
                    d.engine_s_gib, d.far_busy);
        if (taken < total) {
            std::printf("  (down: %llu of %llu bytes reached the adapter)", static_cast<unsigned long long>(taken.load()),
                        static_cast<unsigned long long>(total));
        }
        std::printf("\n");
        for (const Usage* usage : {&up, &down}) {
            std::printf("    %s busiest:", usage == &up ? "up  " : "down");
            for (size_t i = 0; i < std::min<size_t>(3, usage->busiest.size()); ++i) {
                const auto& b = usage->busiest[i];
                std::printf(" %s (%s) %.0f%%+%.0f%%", b.name.c_str(), side_name(b.side), 100 * b.share, 100 * b.waiting);
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    return failed ? 1 : 0;
}

}  // namespace zelk::engine::bench
