// The tunnel end to end, through the C exports: traffic from this namespace to the test host
// goes through the stand-in wintun.dll's TUN device, the engine, REALITY or TLS or plain VLESS
// to the far end and back. One far end per run of the program (--far-end=reality, v2ray-tls,
// v2ray-plain).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/crypto/crypto.h"
#include "common/test_support/eventually.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/tests/reality/peer_fixture.h"
#include "engine/tests/tunnel/tunnel_fixture.h"

namespace zelk::engine::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Tunnel* g_tunnel = nullptr;

std::string take(char* text) {
    std::string out = text ? text : "";
    zelk_free_string(text);
    return out;
}

nlohmann::json stats() { return nlohmann::json::parse(take(zelk_vpn_get_stats())); }

std::vector<std::vector<uint8_t>> udp_payloads() {
    std::vector<std::vector<uint8_t>> out;
    for (size_t n : {1, 64, 512, 1400, 1472, 3000, 9000}) {
        std::vector<uint8_t> p(n);
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + n);
        out.push_back(std::move(p));
    }
    return out;
}

// Waits until the far end has counted what the engine counted, both ways; the last counts.
bool counts_agree(PacketGateway& gateway, const GatewayCounts& base, nlohmann::json& engine) {
    return zelk::test::eventually(
        [&] {
            engine = stats();
            const GatewayCounts c = gateway.counts();
            return engine["packets_sent"] == c.packets_in - base.packets_in &&
                   engine["bytes_sent"] == c.bytes_in - base.bytes_in &&
                   engine["packets_received"] == c.packets_out - base.packets_out &&
                   engine["bytes_received"] == c.bytes_out - base.bytes_out;
        },
        std::chrono::minutes(1), std::chrono::milliseconds(50));
}

class TunnelTest : public ::testing::Test {
protected:
    Tunnel& tunnel_ = *g_tunnel;
    void TearDown() override { EXPECT_EQ(zelk_vpn_cleanup(), 0); }
};

TEST_F(TunnelTest, TrafficFlowsThroughAndCountsMatchTheFarEnd) {
    const GatewayCounts base = tunnel_.gateway().counts();
    ASSERT_EQ(zelk_vpn_init(tunnel_.config().c_str()), 0);
    ASSERT_EQ(zelk_vpn_start(), 0);
    EXPECT_EQ(zelk_vpn_is_running(), 1);
    EXPECT_TRUE(Tunnel::device_exists("zelk0"));
    EXPECT_THAT(tunnel_.netsh_lines(), ElementsAre("netsh interface ip set address name=zelk0 static 10.0.0.2 255.255.255.0",
                                                   "netsh interface ip set dns name=zelk0 static 10.0.0.1"));
    tunnel_.route_into_tunnel();

    const auto blob = tunnel_.dir() / "downloaded";
    ASSERT_EQ(download(tunnel_.blob_url(), blob), 0);
    std::ifstream in(blob, std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), 4u << 20);
    EXPECT_EQ(crypto::sha256(got), tunnel_.blob_sha256);

    const auto payloads = udp_payloads();
    EXPECT_EQ(udp_echoes(payloads, kEchoPort), payloads.size());
    std::vector<uint8_t> data(64 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
    EXPECT_TRUE(tcp_echo(data, kEchoPort));

    nlohmann::json engine;
    EXPECT_TRUE(counts_agree(tunnel_.gateway(), base, engine)) << engine.dump();
    EXPECT_GT(engine["bytes_received"].get<uint64_t>(), 4u << 20);
    EXPECT_GT(engine["last_activity"].get<uint64_t>(), 0u);
    EXPECT_EQ(engine["connection_time"], 0);

    // Stopped: the device is gone with its session, and nothing reaches the far end.
    ASSERT_EQ(zelk_vpn_stop(), 0);
    EXPECT_EQ(zelk_vpn_is_running(), 0);
    EXPECT_FALSE(Tunnel::device_exists("zelk0"));
    const GatewayCounts after_stop = tunnel_.gateway().counts();
    EXPECT_EQ(udp_echoes({{1, 2, 3}}, kEchoPort), 0u);
    EXPECT_EQ(tunnel_.gateway().counts().packets_in, after_stop.packets_in);

    // Started again: a new connection and device; the counters go on from the first run.
    const uint64_t first_run = stats()["packets_sent"];
    ASSERT_EQ(zelk_vpn_start(), 0);
    tunnel_.route_into_tunnel();
    EXPECT_EQ(udp_echoes(payloads, kEchoPort), payloads.size());
    EXPECT_GT(stats()["packets_sent"].get<uint64_t>(), first_run);
    EXPECT_EQ(tunnel_.gateway().counts().connections, base.connections + 2);
    ASSERT_EQ(zelk_vpn_stop(), 0);
}

TEST_F(TunnelTest, ServerNotListeningFailsTheStartAndLeavesNothingOpen) {
    ASSERT_EQ(zelk_vpn_init(tunnel_.config(kServerPort + 1, tunnel_.public_key()).c_str()), 0);
    ::testing::internal::CaptureStderr();
    const int32_t code = zelk_vpn_start();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 5);
    EXPECT_THAT(err,
                HasSubstr("  \u2717 FAILED to connect to VLESS server!\n  Error: Connection failed: Failed to connect to "
                          "192.168.231.2:8444: Connection refused\n\nPossible reasons:\n"
                          "  - Server is down or unreachable\n  - Wrong server address/port\n"
                          "  - Firewall blocking connection\n  - REALITY configuration mismatch\n  - Invalid UUID\n"));
    EXPECT_EQ(zelk_vpn_is_running(), 0);
    EXPECT_FALSE(Tunnel::device_exists("zelk0"));
    EXPECT_EQ(zelk_vpn_stop(), 3);
}

// Needs the REALITY far end's own key check; main() runs it against that far end only.
class RealityTunnelTest : public TunnelTest {};

TEST_F(RealityTunnelTest, WrongRealityKeySendsNothingToThePeer) {
    // A peer of its own, so its one result line is this connection's.
    ServerKeys other;
    auto argv = tunnel_.far().enter();
    for (const std::string& a :
         {python3(), reality_peer_script(), std::string("--private-key"), tunnel_.private_key_hex(),
          std::string("--short-ids"), std::string(""), std::string("--vless"), std::string("--listen"),
          std::string(kFarVeth), std::string("--port"), std::to_string(kServerPort + 2)}) {
        argv.push_back(a);
    }
    PeerProcess peer(argv);
    ASSERT_TRUE(peer.wait_for_line("PORT "));
    ASSERT_EQ(zelk_vpn_init(tunnel_.config(kServerPort + 2, other.public_base64).c_str()), 0);
    EXPECT_EQ(zelk_vpn_start(), 99);
    auto result = peer.wait_for_line("RESULT ");
    ASSERT_TRUE(result) << peer.output();
    EXPECT_THAT(*result, HasSubstr("auth=refused app_bytes=0"));
    EXPECT_FALSE(Tunnel::device_exists("zelk0"));
}

}  // namespace
}  // namespace zelk::engine::testing

int main(int argc, char** argv) {
    using namespace zelk::engine::testing;
    // Before any thread exists: the whole process, the engine's workers included, lives in the
    // new namespace.
    std::string far = "reality";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--far-end=", 0) == 0) far = a.substr(10);
    }
    const auto kind = far_end_named(far);
    if (!kind) {
        std::cerr << "unknown far end " << far << "\n";
        return 2;
    }
    if (auto why = enter_private_namespace()) {
        const bool required = std::getenv(kRequireEnv) != nullptr && *std::getenv(kRequireEnv) != '\0';
        std::cerr << (required ? "FAILED: " : "SKIPPED: ")
                  << "the tunnel tests need TUN devices and network namespaces: " << *why << "\n";
        return required ? 1 : kSkipCode;
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (*kind != FarEnd::Reality) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += filter.find('-') == std::string::npos ? "-" : ":";
        GTEST_FLAG_SET(filter, filter + "RealityTunnelTest.*");
    }
    Tunnel tunnel(*kind);
    g_tunnel = &tunnel;
    return RUN_ALL_TESTS();
}
