// The Wintun binding, the platform glue, the Wintun exports and the packet loops on the stand-in
// wintun.dll's memory queues (ZELK_WINTUN_BACKEND=memory): packets are injected where the system
// would hand them to the adapter and taken where the engine wrote them.

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/test_support/eventually.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/lib/task_runtime.h"
#include "engine/src/platform/wintun_glue.h"
#include "engine/standins/wintun/wintun_sim.h"
#include "engine/tests/reality/peers/peers.h"
#include "engine/tests/tunnel/udp_packet.h"
#include "engine/windows_bindings/src/wintun_wrapper.h"
#include "winsim/host.h"
#include "winsim/samples.h"

namespace zelk::engine {
namespace {

using test::eventually;
using ::testing::HasSubstr;
using wintun::WintunAdapter;
using wintun::WintunError;

// The stand-in's controls, from the copy beside this program (the one the engine loads).
struct Sim {
    Sim() {
        const auto path = wintun::executable_path()->parent_path() / "wintun.dll";
        lib = dlopen(path.c_str(), RTLD_NOW);
        inject = reinterpret_cast<ZelkWintunSimInjectFn>(dlsym(lib, "ZelkWintunSimInject"));
        take = reinterpret_cast<ZelkWintunSimTakeFn>(dlsym(lib, "ZelkWintunSimTake"));
        fail_call = reinterpret_cast<ZelkWintunSimFailCallFn>(dlsym(lib, "ZelkWintunSimFailCall"));
        calls = reinterpret_cast<ZelkWintunSimCallsFn>(dlsym(lib, "ZelkWintunSimCalls"));
        last_capacity = reinterpret_cast<ZelkWintunSimLastCapacityFn>(dlsym(lib, "ZelkWintunSimLastCapacity"));
        sessions = reinterpret_cast<ZelkWintunSimCountFn>(dlsym(lib, "ZelkWintunSimSessions"));
        adapters = reinterpret_cast<ZelkWintunSimCountFn>(dlsym(lib, "ZelkWintunSimAdapters"));
    }
    void* lib;
    ZelkWintunSimInjectFn inject;
    ZelkWintunSimTakeFn take;
    ZelkWintunSimFailCallFn fail_call;
    ZelkWintunSimCallsFn calls;
    ZelkWintunSimLastCapacityFn last_capacity;
    ZelkWintunSimCountFn sessions, adapters;
};

Sim& sim() {
    static Sim s;
    return s;
}

void ensure_loaded() {
    ::testing::internal::CaptureStdout();
    auto failed = wintun::initialize_wintun();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(failed) << failed->display();
}

std::string error_of(const auto& result) { return std::get<WintunError>(result).debug(); }

std::vector<uint8_t> udp_packet(size_t length) { return zelk::engine::testing::udp_packet(length, 0xab); }

TEST(WintunBinding, LoadFailuresLeaveNothingLoaded) {
    testing::TempDir dir;
    ::testing::internal::CaptureStderr();
    auto missing = wintun::load_wintun(dir.path() / "wintun.dll");
    std::ofstream(dir.path() / "text.dll") << "not a library";
    auto not_library = wintun::load_wintun(dir.path() / "text.dll");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::get<WintunError>(missing).display(),
              "Failed to load wintun.dll: Failed to load wintun.dll (Win32 error 126). Make sure wintun.dll is in the "
              "same directory as the executable. Details: LoadLibraryExW failed");
    EXPECT_THAT(error_of(not_library), HasSubstr("LibraryLoadFailed(\"Failed to load wintun.dll (Win32 error 193)."));
    EXPECT_THAT(err, HasSubstr("Failed to load from " + (dir.path() / "wintun.dll").string() + ": LoadLibraryExW failed\n"));

    ::testing::internal::CaptureStdout();
    auto broken = wintun::load_wintun(wintun::executable_path()->parent_path() / "broken" / "wintun.dll");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of(broken), "FunctionNotFound(\"WintunGetAdapterLUID\")");
}

TEST(WintunBinding, LoadsOnceFromBesideTheExecutable) {
    ensure_loaded();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(wintun::initialize_wintun());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Wintun already initialized\n");
}

TEST(WintunBinding, AdapterNamesAndRingCapacities) {
    ensure_loaded();
    const uint32_t before = sim().calls("WintunCreateAdapter");
    for (const std::string& name : {std::string(), std::string(129, 'a')}) {
        EXPECT_EQ(error_of(WintunAdapter::create(name, "ZelkVPN", std::nullopt)),
                  "InvalidParameter(\"Invalid adapter name\")");
    }
    EXPECT_EQ(sim().calls("WintunCreateAdapter"), before);
    // 128 bytes reach Wintun, whose own limit is shorter.
    EXPECT_EQ(error_of(WintunAdapter::create(std::string(128, 'a'), "ZelkVPN", std::nullopt)), "CreateAdapterFailed(123)");
    EXPECT_EQ(error_of(WintunAdapter::open("No Such Adapter")), "OpenAdapterFailed(2)");

    auto adapter = std::get<0>(WintunAdapter::create("Zelk Caps", "ZelkVPN", std::nullopt));
    for (auto [asked, given] : {std::pair<uint32_t, uint32_t>{0, 0x20000}, {0x200000, 0x200000}, {0xFFFFFFFFu, 0x4000000}}) {
        auto session = adapter->start_session(asked);
        EXPECT_EQ(sim().last_capacity(), given);
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<wintun::WintunSession>>(session));
    }
    sim().fail_call("WintunStartSession", 1, 5);
    EXPECT_EQ(error_of(adapter->start_session(0x200000)), "StartSessionFailed(5)");
}

TEST(WintunBinding, PacketsBothWaysAndTheirFailures) {
    ensure_loaded();
    auto adapter = std::get<0>(WintunAdapter::create("Zelk Packets", "ZelkVPN", std::nullopt));
    auto session = std::get<0>(adapter->start_session(0x200000));
    EXPECT_EQ(session->send_packet({})->debug(), "InvalidParameter(\"Invalid packet size\")");
    EXPECT_EQ(session->send_packet(std::vector<uint8_t>(65536))->debug(), "InvalidParameter(\"Invalid packet size\")");
    EXPECT_FALSE(session->send_packet(std::vector<uint8_t>(65535, 7)));
    std::vector<uint8_t> out(70000);
    EXPECT_EQ(sim().take("Zelk Packets", out.data(), 70000, 5000), 65535);

    EXPECT_EQ(error_of(session->receive_packet()), "IoError(\"No packet available\")");
    const auto p = udp_packet(100);
    ASSERT_EQ(sim().inject("Zelk Packets", p.data(), 100), 0);
    EXPECT_EQ(std::get<0>(session->receive_packet()), p);
    sim().fail_call("WintunReceivePacket", 1, 38);
    EXPECT_EQ(error_of(session->receive_packet()), "IoError(\"WintunReceivePacket failed with error: 38\")");
    sim().fail_call("WintunAllocateSendPacket", 1, 8);
    EXPECT_EQ(session->send_packet(p)->debug(), "IoError(\"Failed to allocate send packet\")");
}

TEST(WintunExports, DriveTheStoredSession) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int32_t empty_name = zelk_windows_init_wintun("");
    char* empty_text = zelk_vpn_get_last_wintun_error();
    const int32_t first = zelk_windows_init_wintun("Zelk Export");
    char* first_text = zelk_vpn_get_last_wintun_error();
    // The same name again: create fails, the adapter is opened, but Wintun runs one session per
    // adapter; the stored record stays as it was.
    const int32_t second = zelk_windows_init_wintun("Zelk Export");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(empty_name, 6);
    EXPECT_STREQ(empty_text, "Wintun initialization failed: Invalid parameter: Adapter name is empty");
    zelk_free_string(empty_text);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(first_text, nullptr);
    EXPECT_THAT(out, HasSubstr("Started Wintun session with ring capacity: 2097152 bytes\n"));
    EXPECT_EQ(second, 5);
    EXPECT_THAT(
        err,
        HasSubstr(
            "Failed to create adapter (error WintunCreateAdapter failed with error: 183), trying to open existing...\n"));
    EXPECT_THAT(out, HasSubstr("Opened existing Wintun adapter: Zelk Export\n"));
    EXPECT_THAT(err, HasSubstr("Failed to start Wintun session: StartSessionFailed(32)\n"));

    const auto p = udp_packet(60);
    EXPECT_EQ(zelk_windows_send_packet(p.data(), p.size()), 0);
    std::vector<uint8_t> got(100);
    EXPECT_EQ(sim().take("Zelk Export", got.data(), 100, 5000), 60);
    uint8_t* data = nullptr;
    size_t len = 7;
    EXPECT_EQ(zelk_windows_receive_packet(&data, &len), 7);
    EXPECT_EQ(len, 7u);
    ASSERT_EQ(sim().inject("Zelk Export", p.data(), p.size()), 0);
    EXPECT_EQ(zelk_windows_receive_packet(&data, &len), 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), p);
    zelk_free_string(reinterpret_cast<char*>(data));
    ::testing::internal::CaptureStdout();
    const int32_t first_stop = zelk_windows_stop_session();
    const int32_t second_stop = zelk_windows_stop_session();
    const std::string stopped = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(first_stop, 0);
    EXPECT_EQ(second_stop, 0);
    EXPECT_THAT(stopped, HasSubstr("Closing Wintun session for adapter: Zelk Export\n[FFI] Wintun session stopped \u2713\n"
                                   "[FFI] zelk_windows_stop_session called\nNo Wintun session to close\n"));
    EXPECT_EQ(zelk_windows_send_packet(p.data(), p.size()), 7);
}

// A plain VLESS server that answers the request header and sends every packet back.
class VlessEcho {
public:
    VlessEcho() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) std::thread(serve, c).detach();
        });
    }
    ~VlessEcho() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port = 0;

private:
    static void serve(int c) {
        std::vector<uint8_t> buf(65536);
        std::vector<uint8_t> head;
        size_t need = 18;
        while (head.size() < need) {
            const ssize_t n = ::read(c, buf.data(), buf.size());
            if (n <= 0) return (void)::close(c);
            head.insert(head.end(), buf.begin(), buf.begin() + n);
            if (head.size() >= 18) need = 18 + head[17] + 4;
            if (head.size() >= need && need == 18u + head[17] + 4) need += 1 + head[need];  // domain length
        }
        const uint8_t response[2] = {0, 0};
        ::send(c, response, 2, MSG_NOSIGNAL);
        if (head.size() > need) ::send(c, head.data() + need, head.size() - need, MSG_NOSIGNAL);
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;)
            ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
        ::close(c);
    }
    int fd_ = -1;
    std::thread thread_;
};

nlohmann::json stats() {
    char* text = zelk_vpn_get_stats();
    auto j = nlohmann::json::parse(text);
    zelk_free_string(text);
    return j;
}

std::string logs() {
    char* text = zelk_vpn_get_logs(1000);
    std::string out = text;
    zelk_free_string(text);
    return out;
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

TEST(PacketLoops, CountLogAndSurviveARestart) {
    testing::TempDir dir;
    auto host = winsim::Host::open({dir.path() / "host.json", dir.path() / "commands.log"}, winsim::sampleHost("wired"));
    ASSERT_TRUE(host.ok());
    setenv(winsim::kStateEnv, (dir.path() / "host.json").c_str(), 1);
    setenv(winsim::kLogEnv, (dir.path() / "commands.log").c_str(), 1);
    VlessEcho echo;
    // A name Linux could not give a device; a rule that drops UDP to port 9.
    const std::string config =
        R"({"vless":{"address":"127.0.0.1","port":)" + std::to_string(echo.port) +
        R"(,"uuid":"5783a3e7-e373-51cd-8642-c83782b807c5"},"tun":{"name":"Zelk Loop","address":"10.0.0.2",)"
        R"("netmask":"255.255.255.0","mtu":1400},"routing_rules":[{"matcher":{"PortRange":[9,9]},)"
        R"("action":"Block","description":"","priority":0,"enabled":true}]})";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zelk_vpn_init(config.c_str()), 0);
    ASSERT_EQ(zelk_vpn_start(), 0);
    EXPECT_THAT((*host)->logLines(),
                ::testing::ElementsAre("netsh interface ip set address \"name=Zelk Loop\" static 10.0.0.2 255.255.255.0"));

    // A packet goes out and its echo comes back to the adapter.
    const auto p = udp_packet(100);
    ASSERT_EQ(sim().inject("Zelk Loop", p.data(), p.size()), 0);
    std::vector<uint8_t> got(2000);
    ASSERT_EQ(sim().take("Zelk Loop", got.data(), 2000, 10000), 100);
    EXPECT_TRUE(eventually([] { return stats()["packets_received"] == 1; }));
    EXPECT_EQ(stats()["bytes_sent"], 100);

    // Unparsable, blocked, and an echo longer than the adapter's MTU: none of them is counted
    // where it was dropped.
    const uint8_t garbage[3] = {0, 1, 2};
    sim().inject("Zelk Loop", garbage, 3);
    auto blocked = udp_packet(100);
    blocked[23] = 9;
    sim().inject("Zelk Loop", blocked.data(), blocked.size());
    const auto big = udp_packet(1450);
    sim().inject("Zelk Loop", big.data(), big.size());
    EXPECT_TRUE(eventually([] { return logs().find("Failed to write to TUN") != std::string::npos; }));
    const auto s = stats();
    EXPECT_EQ(s["packets_sent"], 2);
    EXPECT_EQ(s["bytes_sent"], 1550);
    EXPECT_EQ(s["packets_received"], 1);
    const std::string log = logs();
    EXPECT_THAT(log, HasSubstr("ERROR: Routing error: "));
    EXPECT_THAT(log, HasSubstr("ERROR: Failed to write to TUN: Invalid packet: Packet size 1450 exceeds MTU 1400"));

    // Stop ends both loops (the inbound one waiting for the server) and the session.
    ASSERT_EQ(zelk_vpn_stop(), 0);
    EXPECT_EQ(sim().sessions(), 0u);
    EXPECT_EQ(count_of(logs(), "Inbound packet loop terminated"), 1u);
    EXPECT_EQ(count_of(logs(), "Outbound packet loop terminated"), 1u);

    // Started again: the counters go on.
    ASSERT_EQ(zelk_vpn_start(), 0);
    ASSERT_EQ(sim().inject("Zelk Loop", p.data(), p.size()), 0);
    ASSERT_EQ(sim().take("Zelk Loop", got.data(), 2000, 10000), 100);
    EXPECT_TRUE(eventually([] { return stats()["packets_received"] == 2; }));
    EXPECT_EQ(stats()["packets_sent"], 3);
    EXPECT_EQ(zelk_vpn_cleanup(), 0);
    EXPECT_EQ(sim().sessions(), 0u);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    unsetenv(winsim::kStateEnv);
}

// A burst longer than one pass of the outbound loop takes, handed over while the loop is busy:
// every packet goes through and comes back in order, and each is counted once both ways.
TEST(PacketLoops, ABurstGoesThroughWholeAndInOrder) {
    VlessEcho echo;
    const std::string config =
        R"({"vless":{"address":"127.0.0.1","port":)" + std::to_string(echo.port) +
        R"(,"uuid":"5783a3e7-e373-51cd-8642-c83782b807c5"},"tun":{"name":"Zelk Burst","address":"10.0.0.2",)"
        R"("netmask":"255.255.255.0","mtu":1500}})";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zelk_vpn_init(config.c_str()), 0);
    ASSERT_EQ(zelk_vpn_start(), 0);
    std::vector<std::vector<uint8_t>> burst;
    uint64_t bytes = 0;
    for (size_t i = 0; i < 700; ++i) {
        auto p = udp_packet(30 + (i * 37) % 1470);  // room for the two index bytes after the UDP header
        p[28] = static_cast<uint8_t>(i);
        p[29] = static_cast<uint8_t>(i >> 8);
        bytes += p.size();
        burst.push_back(std::move(p));
    }
    for (const auto& p : burst) ASSERT_EQ(sim().inject("Zelk Burst", p.data(), static_cast<uint32_t>(p.size())), 0);
    std::vector<uint8_t> got(2000);
    for (size_t i = 0; i < burst.size(); ++i) {
        const int32_t n = sim().take("Zelk Burst", got.data(), 2000, 10000);
        ASSERT_EQ(n, static_cast<int32_t>(burst[i].size())) << i;
        ASSERT_TRUE(std::equal(burst[i].begin(), burst[i].end(), got.begin())) << i;
    }
    EXPECT_TRUE(eventually([] { return stats()["packets_received"] == 700; }));
    const auto s = stats();
    EXPECT_EQ(s["packets_sent"], 700);
    EXPECT_EQ(s["bytes_sent"], bytes);
    EXPECT_EQ(s["bytes_received"], bytes);
    EXPECT_EQ(zelk_vpn_cleanup(), 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
}

// Wintun refusing packet after packet (its ring full under load) is counted, not logged one line
// per packet: at most one line per second (plus the last count when the loop ends), each with its
// count, and the counts add up to the packets dropped. Nothing is printed per packet either.
TEST(PacketLoops, DropsAtTheAdapterAreCountedNotLoggedOneByOne) {
    constexpr size_t kPackets = 500, kRefused = 400;
    VlessEcho echo;
    const std::string config =
        R"({"vless":{"address":"127.0.0.1","port":)" + std::to_string(echo.port) +
        R"(,"uuid":"5783a3e7-e373-51cd-8642-c83782b807c5"},"tun":{"name":"Zelk Drops","address":"10.0.0.2",)"
        R"("netmask":"255.255.255.0","mtu":1500}})";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zelk_vpn_init(config.c_str()), 0);
    ASSERT_EQ(zelk_vpn_start(), 0);
    const auto started = std::chrono::steady_clock::now();
    // The next kRefused packets the engine writes find no room in the ring.
    for (uint32_t k = 1; k <= kRefused; ++k) sim().fail_call("WintunAllocateSendPacket", k, 111);
    for (size_t i = 0; i < kPackets; ++i) {
        auto p = udp_packet(100);
        p[28] = static_cast<uint8_t>(i);
        p[29] = static_cast<uint8_t>(i >> 8);
        ASSERT_EQ(sim().inject("Zelk Drops", p.data(), static_cast<uint32_t>(p.size())), 0);
    }
    // The packets after the refused ones arrive, in order: every echo has been written or dropped.
    std::vector<uint8_t> got(2000);
    for (size_t i = kRefused; i < kPackets; ++i) {
        ASSERT_EQ(sim().take("Zelk Drops", got.data(), 2000, 10000), 100) << i;
        ASSERT_EQ(got[28] | got[29] << 8, static_cast<int>(i));
    }
    ASSERT_EQ(zelk_vpn_stop(), 0);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    const std::string log = logs();
    EXPECT_EQ(stats()["packets_received"], kPackets - kRefused);
    EXPECT_EQ(zelk_vpn_cleanup(), 0);
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::regex line(R"(ERROR: Failed to write to TUN: I/O error: Wintun send failed: IoError\(\\"Failed to )"
                          R"(allocate send packet\\"\) \((\d+) packets? dropped\))");
    size_t lines = 0, dropped = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        ++lines;
        dropped += std::stoul((*it)[1]);
    }
    EXPECT_EQ(count_of(log, "Failed to write to TUN"), lines) << log;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds.count()) + 2) << log;
    EXPECT_EQ(dropped, kRefused);
    EXPECT_EQ(count_of(err, "Wintun send error"), 0u);
}

// CPU time of the whole process (every thread: the engine's runtime, the echo server, this one).
std::chrono::microseconds process_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A running tunnel without traffic sleeps: both loops in their idle phase (the outbound one on
// the adapter's read-wait event, the inbound one waiting for the server) cost the process less
// than 150 ms of CPU time over 3 s. Loops that polled without waiting would spin the whole time;
// CPU time, unlike wall time, a loaded machine does not inflate.
TEST(PacketLoops, IdleCostsLittleCpu) {
    constexpr auto kIdle = std::chrono::seconds(3);
    constexpr auto kCpuBound = std::chrono::milliseconds(150);
    VlessEcho echo;
    const std::string config =
        R"({"vless":{"address":"127.0.0.1","port":)" + std::to_string(echo.port) +
        R"(,"uuid":"5783a3e7-e373-51cd-8642-c83782b807c5"},"tun":{"name":"Zelk Idle","address":"10.0.0.2",)"
        R"("netmask":"255.255.255.0","mtu":1500}})";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(zelk_vpn_init(config.c_str()), 0);
    ASSERT_EQ(zelk_vpn_start(), 0);
    // One packet each way, so both loops have run and gone idle.
    const auto p = udp_packet(100);
    ASSERT_EQ(sim().inject("Zelk Idle", p.data(), p.size()), 0);
    std::vector<uint8_t> got(2000);
    ASSERT_EQ(sim().take("Zelk Idle", got.data(), 2000, 10000), 100);

    const auto before = process_cpu();
    std::this_thread::sleep_for(kIdle);
    const auto spent = process_cpu() - before;
    EXPECT_LT(spent, kCpuBound);
    EXPECT_EQ(zelk_vpn_cleanup(), 0);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    std::printf("idle tunnel: %.2f ms CPU in %lld s\n", spent.count() / 1e3, static_cast<long long>(kIdle.count()));
}

}  // namespace
}  // namespace zelk::engine
