#include "engine/src/lib/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/src/lib/task_runtime.h"

namespace zelk::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

VpnConfig config_with_reality() {
    VpnConfig c;
    c.vless.address = "127.0.0.1";
    c.vless.port = 8443;
    c.vless.uuid = *parse_uuid("550e8400-e29b-41d4-a716-446655440000");
    c.reality = RealityConfig{std::string(43, 'k'), "abcd", "sni.test", "chrome", std::nullopt};
    c.tun.address = "10.0.0.2";
    c.tun.netmask = "255.255.255.0";
    c.tun.mtu = 1400;
    return c;
}

class VpnEngineTest : public ::testing::Test {
protected:
    std::unique_ptr<VpnEngine> make(VpnConfig config) {
        ::testing::internal::CaptureStdout();
        auto engine = VpnEngine::create(std::move(config));
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(engine.ok());
        return engine.ok() ? std::move(*engine) : nullptr;
    }
    std::unique_ptr<TaskRuntime> runtime_ = TaskRuntime::build().value();
};

TEST_F(VpnEngineTest, NewEngineLogsAndCountsNothing) {
    auto engine = make(config_with_reality());
    const auto logs = engine->logger()->get_logs(10);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_THAT(logs[0], HasSubstr("] INFO: Initializing TarvokVPN engine"));
    EXPECT_THAT(logs[1], HasSubstr("] INFO: Initialized router with 0 rules"));
    EXPECT_FALSE(runtime_->block_on(engine->is_running()));
    EXPECT_EQ(
        runtime_->block_on(engine->stats()).to_json(),
        R"({"bytes_received":0,"bytes_sent":0,"connection_time":0,"last_activity":0,"packets_received":0,"packets_sent":0})");
}

TEST_F(VpnEngineTest, InvalidRuleFailsTheConstruction) {
    VpnConfig c = config_with_reality();
    c.routing_rules.push_back({RuleMatch{RuleMatch::Domain{""}}, RuleAction::Block, "", 0, false});
    ::testing::internal::CaptureStdout();
    auto engine = VpnEngine::create(std::move(c));
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().message(), "Invalid configuration: Domain cannot be empty");
}

TEST_F(VpnEngineTest, StartPrintsTheSettingsAndFailsWithoutAnAdapter) {
    auto engine = make(config_with_reality());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto started = runtime_->block_on(engine->start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), ErrorKind::WindowsWintunError);
    const std::string rule(65, '=');
    EXPECT_THAT(out, HasSubstr(rule + "\n  VPN ENGINE START - DETAILED DIAGNOSTICS\n" + rule + "\n\n"));
    EXPECT_THAT(out, HasSubstr("TUN Configuration:\n  Name: zelk0\n  Address: 10.0.0.2\n  Netmask: 255.255.255.0\n"
                               "  Gateway: None\n  MTU: Some(1400)\n  DNS: []\n\n"));
    EXPECT_THAT(out, HasSubstr("VLESS Configuration:\n  Server: 127.0.0.1:8443\n  Encryption: none\n  Flow: None\n\n"));
    EXPECT_THAT(out, HasSubstr("REALITY Configuration:\n  SNI: sni.test\n  Fingerprint: chrome\n"
                               "  Public Key: 43 bytes\n  Short ID: 4\n\n"));
    EXPECT_THAT(out, Not(HasSubstr("abcd")));
    // The log's own echo lines come in between.
    EXPECT_THAT(out, HasSubstr("[1/4] Initializing TUN interface...\n"));
    EXPECT_THAT(out, HasSubstr("] INFO: Creating TUN interface: zelk0\n  \u2713 TUN interface structure created\n"
                               "[2/4] Opening TUN interface (creating adapter)...\n"));
    EXPECT_THAT(err, HasSubstr("  \u2717 FAILED to open TUN interface!\n  Error: Windows Wintun error: "));
    EXPECT_FALSE(runtime_->block_on(engine->is_running()));

    // Not running: stop refuses and logs nothing.
    const size_t before = engine->logger()->get_logs(1000).size();
    auto stopped = runtime_->block_on(engine->stop());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind(), ErrorKind::NotRunning);
    EXPECT_EQ(engine->logger()->get_logs(1000).size(), before);
}

TEST_F(VpnEngineTest, StartChecksTheTunSettingsFirst) {
    VpnConfig c = config_with_reality();
    c.reality.reset();
    c.tun.address = "10.0.0.300";
    c.tun.gateway = "10.0.0.1";
    c.tun.mtu.reset();
    c.tun.dns = {"1.1.1.1", "a\"b"};
    auto engine = make(std::move(c));
    ::testing::internal::CaptureStdout();
    auto started = runtime_->block_on(engine->start());
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "Invalid configuration: Invalid TUN address: 10.0.0.300");
    EXPECT_THAT(out, HasSubstr("  Gateway: Some(\"10.0.0.1\")\n  MTU: None\n  DNS: [\"1.1.1.1\", \"a\\\"b\"]\n"));
    EXPECT_THAT(out, Not(HasSubstr("REALITY Configuration:")));
    EXPECT_THAT(out, Not(HasSubstr("[2/4]")));
}

}  // namespace
}  // namespace zelk::engine
