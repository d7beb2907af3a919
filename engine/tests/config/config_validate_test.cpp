/*
 * Checks `VpnConfig::validate` against a table of single changes to a configuration that otherwise
 * passes. Each case either passes or gives an InvalidConfig error with exact text. The table pins
 * which fields are checked, their limits and the order of the checks. Only the first failing check
 * is reported.
 */
#include <gtest/gtest.h>

#include "engine/src/config/config.h"

namespace zelk::engine {
namespace {

// Passes every check as built, with an empty REALITY short_id and the TUN defaults from
// default_settings.
VpnConfig valid_config() {
    VpnConfig c;
    c.vless.address = "example.com";
    c.vless.port = 443;
    // Dereferenced without a check, since this fixed, well-formed text parses.
    c.vless.uuid = *parse_uuid("550e8400-e29b-41d4-a716-446655440000");
    c.reality = RealityConfig{"pk", "", "sni.test", "chrome", std::nullopt};
    c.tun = TunConfig::default_settings();
    return c;
}

TEST(ConfigValidateTest, RefusesTheFirstFailingCheck) {
    // The change lambdas capture nothing, so they convert to a plain function pointer.
    struct Case {
        const char* name;
        void (*change)(VpnConfig&);
        const char* text;  // empty: the configuration passes
    };
    // From these cases, fingerprint "Chrome" passes while "opera" fails, an IPv6 TUN address
    // passes, and the netmask is only required to be non-empty. The gateway is not checked, and
    // MTU is accepted from 576 to 9000 inclusive.
    const Case cases[] = {
        {"valid", [](VpnConfig&) {}, ""},
        {"empty address", [](VpnConfig& c) { c.vless.address.clear(); }, "VLESS address cannot be empty"},
        {"port 0", [](VpnConfig& c) { c.vless.port = 0; }, "VLESS port cannot be 0"},
        {"zero id", [](VpnConfig& c) { c.vless.uuid.fill(0); }, "UUID cannot be all zeros"},
        {"empty key", [](VpnConfig& c) { c.reality->public_key.clear(); }, "REALITY public key cannot be empty"},
        {"empty sni", [](VpnConfig& c) { c.reality->server_name.clear(); }, "REALITY server name cannot be empty"},
        {"Chrome", [](VpnConfig& c) { c.reality->fingerprint = "Chrome"; }, ""},
        {"opera", [](VpnConfig& c) { c.reality->fingerprint = "opera"; },
         "Invalid fingerprint: opera (must be one of: chrome, firefox, safari, edge, random)"},
        {"no reality", [](VpnConfig& c) { c.reality.reset(); }, ""},
        {"empty name", [](VpnConfig& c) { c.tun.name.clear(); }, "TUN name cannot be empty"},
        {"empty tun address", [](VpnConfig& c) { c.tun.address.clear(); }, "TUN address cannot be empty"},
        {"bad tun address", [](VpnConfig& c) { c.tun.address = "10.0.0.300"; }, "Invalid TUN address: 10.0.0.300"},
        {"ipv6 tun address", [](VpnConfig& c) { c.tun.address = "fd00::2"; }, ""},
        {"empty netmask", [](VpnConfig& c) { c.tun.netmask.clear(); }, "TUN netmask cannot be empty"},
        {"netmask unparsed", [](VpnConfig& c) { c.tun.netmask = "abc"; }, ""},
        {"mtu 575", [](VpnConfig& c) { c.tun.mtu = 575; }, "MTU 575 is too small (minimum: 576)"},
        {"mtu 576", [](VpnConfig& c) { c.tun.mtu = 576; }, ""},
        {"mtu 9000", [](VpnConfig& c) { c.tun.mtu = 9000; }, ""},
        {"mtu 9001", [](VpnConfig& c) { c.tun.mtu = 9001; }, "MTU 9001 is too large (maximum: 9000)"},
        {"no mtu", [](VpnConfig& c) { c.tun.mtu.reset(); }, ""},
        {"bad dns",
         [](VpnConfig& c) {
             // The first entry is valid, and the error names the entry that is not an address.
             c.tun.dns = {"1.1.1.1", "dns"};
         },
         "Invalid DNS server address: dns"},
        {"gateway untested", [](VpnConfig& c) { c.tun.gateway = "not an address"; }, ""},
        {"bad rule", [](VpnConfig& c) { c.routing_rules.push_back({RuleMatch{RuleMatch::And{}}}); },
         "Compound rule must have at least one sub-rule"},
        {"log level 7", [](VpnConfig& c) { c.log_level = 7; }, "Invalid log level: 7 (must be 0-4)"},
        // The first failing check wins.
        {"two faults",
         [](VpnConfig& c) {
             // Both port and log level are wrong, and only the port message, from the earlier
             // check, comes back.
             c.vless.port = 0;
             c.log_level = 9;
         },
         "VLESS port cannot be 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VpnConfig config = valid_config();
        c.change(config);
        auto valid = config.validate();
        // An empty expected text marks a passing case.
        if (*c.text == '\0') {
            EXPECT_TRUE(valid.ok()) << valid.error().message();
            continue;
        }
        ASSERT_FALSE(valid.ok());
        EXPECT_EQ(valid.error().kind(), ErrorKind::InvalidConfig);
        // text() is compared rather than message(), so any prefix the error adds for its kind is
        // left out.
        EXPECT_EQ(valid.error().text(), c.text);
    }
}

}  // namespace
}  // namespace zelk::engine
