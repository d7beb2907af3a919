#include <gtest/gtest.h>

#include "engine/src/router/router.h"
#include "engine/tests/router/packets.h"

namespace zelk::engine {
namespace {

using testing::build;
using testing::Ipv4Packet;
using testing::Ipv6Packet;

IpAddr ip(const char* text) { return *parse_ip_address(text); }

RuleMatch match(RuleMatch::Value v) { return RuleMatch{std::move(v)}; }

PacketInfo info_of(const std::vector<uint8_t>& packet) { return *parse_packet(packet); }

TEST(RuleMatchTest, MatchesDestinationAndProtocol) {
    const PacketInfo udp53 = info_of(build(Ipv4Packet{}));
    const PacketInfo tcp_from53 = info_of(build(Ipv4Packet{.protocol = 6, .source_port = 53, .destination_port = 8080}));
    const PacketInfo icmp = info_of(build(Ipv4Packet{.protocol = 1}));
    const PacketInfo to_10 = info_of(build(Ipv4Packet{.destination = "10.1.2.3"}));
    const PacketInfo to_11 = info_of(build(Ipv4Packet{.destination = "11.0.0.1"}));
    const PacketInfo v6 = info_of(build(Ipv6Packet{}));
    const PacketInfo gre = info_of(build(Ipv4Packet{.protocol = 47}));

    struct Case {
        const char* name;
        RuleMatch matcher;
        const PacketInfo& packet;
        bool expected;
    };
    const Case cases[] = {
        {"all", match(RuleMatch::All{}), icmp, true},
        {"address equal", match(RuleMatch::IpAddress{ip("8.8.8.8")}), udp53, true},
        {"source never tested", match(RuleMatch::IpAddress{ip("10.0.0.2")}), udp53, false},
        {"other version", match(RuleMatch::IpAddress{ip("::ffff:8.8.8.8")}), udp53, false},
        {"range /8 in", match(RuleMatch::IpRange{ip("10.0.0.0"), 8}), to_10, true},
        {"range /8 out", match(RuleMatch::IpRange{ip("10.0.0.0"), 8}), to_11, false},
        {"range /0 v4", match(RuleMatch::IpRange{ip("10.0.0.0"), 0}), to_11, true},
        {"range /0 not v6", match(RuleMatch::IpRange{ip("10.0.0.0"), 0}), v6, false},
        {"range /12 bits", match(RuleMatch::IpRange{ip("10.0.0.0"), 12}), to_10, true},
        {"range /15 bits", match(RuleMatch::IpRange{ip("10.2.0.0"), 15}), to_10, false},
        {"range /32", match(RuleMatch::IpRange{ip("10.1.2.3"), 32}), to_10, true},
        {"range v6 /32", match(RuleMatch::IpRange{ip("2001:db8::"), 32}), v6, true},
        {"range v6 /128", match(RuleMatch::IpRange{ip("2001:db8::2"), 128}), v6, false},
        {"port 53 udp", match(RuleMatch::Port{53}), udp53, true},
        {"port not source", match(RuleMatch::Port{53}), tcp_from53, false},
        {"port no ports", match(RuleMatch::Port{0}), icmp, false},
        {"port range in", match(RuleMatch::PortRange{8000, 8080}), tcp_from53, true},
        {"port range edge", match(RuleMatch::PortRange{8080, 8080}), tcp_from53, true},
        {"port range out", match(RuleMatch::PortRange{1, 52}), udp53, false},
        {"port range icmp", match(RuleMatch::PortRange{0, 65535}), icmp, false},
        {"protocol udp", match(RuleMatch::Protocol{IpProtocol::Udp}), udp53, true},
        {"protocol tcp", match(RuleMatch::Protocol{IpProtocol::Tcp}), udp53, false},
        {"protocol other", match(RuleMatch::Protocol{IpProtocol::Other}), gre, true},
        {"domain", match(RuleMatch::Domain{"dns.google"}), udp53, false},
        {"not domain", match(RuleMatch::Not{Boxed(match(RuleMatch::Domain{"x"}))}), icmp, true},
        {"and", match(RuleMatch::And{{match(RuleMatch::Protocol{IpProtocol::Udp}), match(RuleMatch::Port{53})}}), udp53,
         true},
        {"and one fails", match(RuleMatch::And{{match(RuleMatch::Protocol{IpProtocol::Tcp}), match(RuleMatch::Port{53})}}),
         udp53, false},
        {"or", match(RuleMatch::Or{{match(RuleMatch::Domain{"x"}), match(RuleMatch::Port{53})}}), udp53, true},
        {"or none", match(RuleMatch::Or{{match(RuleMatch::Domain{"x"})}}), udp53, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.matcher.matches(c.packet), c.expected);
    }
}

TEST(RuleMatchTest, ValidatesEachVariant) {
    struct Case {
        const char* name;
        RuleMatch matcher;
        const char* text;  // empty: valid
    };
    const Case cases[] = {
        {"v4 /32", match(RuleMatch::IpRange{ip("10.0.0.0"), 32}), ""},
        {"v4 /33", match(RuleMatch::IpRange{ip("10.0.0.0"), 33}), "IPv4 prefix length 33 is invalid (max 32)"},
        {"v6 /128", match(RuleMatch::IpRange{ip("fd00::"), 128}), ""},
        {"v6 /129", match(RuleMatch::IpRange{ip("fd00::"), 129}), "IPv6 prefix length 129 is invalid (max 128)"},
        {"range", match(RuleMatch::PortRange{100, 50}), "Invalid port range: 100-50 (start > end)"},
        {"domain", match(RuleMatch::Domain{""}), "Domain cannot be empty"},
        {"and empty", match(RuleMatch::And{}), "Compound rule must have at least one sub-rule"},
        {"or empty", match(RuleMatch::Or{}), "Compound rule must have at least one sub-rule"},
        {"nested", match(RuleMatch::Or{{match(RuleMatch::All{}), match(RuleMatch::Not{Boxed(match(RuleMatch::Domain{}))})}}),
         "Domain cannot be empty"},
        {"all", match(RuleMatch::All{}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.matcher.validate();
        if (*c.text == '\0') {
            EXPECT_TRUE(v.ok());
        } else {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().kind(), ErrorKind::InvalidConfig);
            EXPECT_EQ(v.error().text(), c.text);
        }
    }
}

class RouterTest : public ::testing::Test {
protected:
    std::shared_ptr<Router> make(std::vector<RoutingRule> rules) {
        ::testing::internal::CaptureStdout();
        auto router = Router::create(std::move(rules), logger_);
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(router.ok());
        return router.ok() ? *router : nullptr;
    }
    bool route(Router& r, const std::vector<uint8_t>& packet) {
        auto decision = r.route(packet);
        EXPECT_TRUE(decision.ok());
        return decision.ok() && *decision;
    }
    std::shared_ptr<Logger> logger_ = std::make_shared<Logger>();
};

TEST_F(RouterTest, NoRulesForwardsEverything) {
    auto router = make({});
    EXPECT_TRUE(route(*router, build(Ipv4Packet{})));
    EXPECT_TRUE(route(*router, build(Ipv6Packet{})));
    const auto logs = logger_->get_logs(10);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].ends_with("INFO: Initialized router with 0 rules"));
}

TEST_F(RouterTest, FirstEnabledRuleInListOrderDecides) {
    auto router = make({
        {match(RuleMatch::All{}), RuleAction::Block, "disabled", 100, false},
        {match(RuleMatch::Port{53}), RuleAction::Direct, "dns", 1, true},
        {match(RuleMatch::Protocol{IpProtocol::Udp}), RuleAction::Block, "udp", 1000, true},
    });
    EXPECT_TRUE(route(*router, build(Ipv4Packet{})));                          // dns rule, despite priorities
    EXPECT_FALSE(route(*router, build(Ipv4Packet{.destination_port = 123})));  // udp rule
    EXPECT_TRUE(route(*router, build(Ipv4Packet{.protocol = 6})));             // default Proxy
}

TEST_F(RouterTest, RefusesAnInvalidRuleEvenWhenDisabled) {
    auto router = Router::create({{match(RuleMatch::PortRange{9, 1}), RuleAction::Block, "", 0, false}}, logger_);
    ASSERT_FALSE(router.ok());
    EXPECT_EQ(router.error().text(), "Invalid port range: 9-1 (start > end)");
    EXPECT_TRUE(logger_->get_logs(10).empty());
}

TEST_F(RouterTest, UnparsablePacketIsAnErrorAndNotCached) {
    auto router = make({});
    auto decision = router->route(std::vector<uint8_t>{0x50});
    ASSERT_FALSE(decision.ok());
    EXPECT_EQ(decision.error().message(), "Invalid packet: Invalid IP version: 5");
    EXPECT_EQ(router->cached_flows(), 0u);
}

// A UDP rule must not decide a TCP flow between the same addresses and ports: the cached
// decision belongs to the protocol it was made for.
TEST_F(RouterTest, CachedDecisionIsPerProtocol) {
    auto router = make({{match(RuleMatch::Protocol{IpProtocol::Udp}), RuleAction::Block, "udp", 0, true}});
    EXPECT_FALSE(route(*router, build(Ipv4Packet{.protocol = 17})));
    EXPECT_TRUE(route(*router, build(Ipv4Packet{.protocol = 6})));
    EXPECT_FALSE(route(*router, build(Ipv4Packet{.protocol = 17})));
    EXPECT_EQ(router->cached_flows(), 2u);
}

// Every address and port is part of the flow.
TEST_F(RouterTest, FlowsDifferInEveryAddressAndPort) {
    auto router = make({});
    route(*router, build(Ipv6Packet{}));
    route(*router, build(Ipv6Packet{}));
    route(*router, build(Ipv6Packet{.destination = "2001:db8::2"}));
    route(*router, build(Ipv6Packet{.source = "fd00::3"}));
    route(*router, build(Ipv6Packet{.source_port = 40001}));
    route(*router, build(Ipv6Packet{.destination_port = 444}));
    route(*router, build(Ipv4Packet{.protocol = 1}));
    EXPECT_EQ(router->cached_flows(), 6u);
    EXPECT_EQ(flow_key(info_of(build(Ipv4Packet{.protocol = 1}))), flow_key(info_of(build(Ipv4Packet{.protocol = 1}))));
}

TEST_F(RouterTest, CacheIsEmptiedOnceItPassesTenThousandFlows) {
    auto router = make({});
    for (uint32_t i = 0; i < Router::kMaxCachedFlows; ++i) {
        route(*router, build(Ipv4Packet{.source_port = static_cast<uint16_t>(i)}));
    }
    EXPECT_EQ(router->cached_flows(), Router::kMaxCachedFlows);
    route(*router, build(Ipv4Packet{.source_port = 60000}));
    EXPECT_EQ(router->cached_flows(), 0u);
    route(*router, build(Ipv4Packet{.source_port = 0}));
    EXPECT_EQ(router->cached_flows(), 1u);
}

}  // namespace
}  // namespace zelk::engine
