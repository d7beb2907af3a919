/*
 * Checks the JSON reader `vpn_config_from_json` and the writer `vpn_config_to_json` for the VPN
 * configuration. The reader returns either a `VpnConfig` or an error whose message ends with a
 * line and column. The writer turns a config back into text indented by two spaces. Helpers splice
 * appended members after fixed vless and tun objects, so each case changes only the part it tests.
 * Reader tests cover defaults, nulls, unknown members, the positional array form, every matcher
 * shape and a table of refusals whose expected column comes from an anchor. Writer tests check
 * member order, escaping, omitted optionals and that written text reads back to the same text.
 */
#include <gtest/gtest.h>

#include "engine/src/config/config.h"

namespace zelk::engine {
namespace {

// Holds only the three vless members the reader requires; flow stays absent and encryption becomes
// "none".
const std::string kVless = R"({"address":"example.com","port":443,"uuid":"550e8400-e29b-41d4-a716-446655440000"})";
// Address and netmask only; the name defaults to "zelk0" and gateway, mtu and dns stay empty.
const std::string kTun = R"({"address":"10.0.0.2","netmask":"255.255.255.0"})";

// A non-empty extra must begin with a comma, because it is spliced straight after the tun value
// and before the closing brace: config_with("") gives {"vless":{...},"tun":{...}}.
std::string config_with(const std::string& extra) { return R"({"vless":)" + kVless + R"(,"tun":)" + kTun + extra + "}"; }

// Builds one enabled Block rule at priority 1 around a matcher given as raw JSON, so refusal cases
// differ only in the matcher.
std::string config_with_rule(const std::string& matcher) {
    return config_with(R"(,"routing_rules":[{"matcher":)" + matcher +
                       R"(,"action":"Block","description":"d","priority":1,"enabled":true}])");
}

// With only vless and tun given, every other member takes its default, including log_level 2.
TEST(ConfigReaderTest, MinimalConfigTakesTheDefaults) {
    auto c = vpn_config_from_json(config_with(""));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->vless.address, "example.com");
    EXPECT_EQ(c->vless.port, 443);
    EXPECT_EQ(uuid_to_string(c->vless.uuid), "550e8400-e29b-41d4-a716-446655440000");
    EXPECT_FALSE(c->vless.flow);
    EXPECT_EQ(c->vless.encryption, "none");
    EXPECT_FALSE(c->reality);
    EXPECT_EQ(c->tun.name, "zelk0");
    EXPECT_FALSE(c->tun.gateway);
    EXPECT_FALSE(c->tun.mtu);
    EXPECT_TRUE(c->tun.dns.empty());
    EXPECT_TRUE(c->routing_rules.empty());
    EXPECT_EQ(c->log_level, 2);
}

// A null optional counts as absent, and unknown members of any shape are skipped. A log_level of 7
// is read as given, because the range is enforced by validate().
TEST(ConfigReaderTest, AcceptsNullsUnknownMembersAndTheArrayForm) {
    auto c = vpn_config_from_json(config_with(R"(,"reality":null,"comment":{"any":[1,2.5,null]},"log_level":7)"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_FALSE(c->reality);
    EXPECT_EQ(c->log_level, 7);  // refused only by validate()

    // Inside reality, a missing short_id reads as empty, fingerprint defaults to "chrome" and a
    // null spider_x stays absent.
    auto r = vpn_config_from_json(config_with(R"(,"reality":{"public_key":"pk","server_name":"sni.test","spider_x":null})"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->reality);
    EXPECT_EQ(r->reality->short_id, "");
    EXPECT_EQ(r->reality->fingerprint, "chrome");
    EXPECT_FALSE(r->reality->spider_x);

    // In the array form, elements follow declaration order (vless, reality, tun). Whitespace
    // around the array is accepted, and the omitted trailing routing_rules and log_level take
    // their defaults.
    auto a = vpn_config_from_json(" [" + kVless + ", null, " + kTun + "]\n");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_FALSE(a->reality);
    EXPECT_EQ(a->log_level, 2);

    // Nested structs may be arrays too. Here vless has four of its five elements with a null flow,
    // and the uuid is 32 hex digits without dashes. In tun, position five is mtu, and dns, the
    // sixth, is left out.
    auto t = vpn_config_from_json(
        R"({"vless":["h",1,"550e8400e29b41d4a716446655440000",null],"tun":["t0","10.0.0.2","m",null,9000]})");
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->vless.encryption, "none");
    EXPECT_EQ(t->tun.mtu, 9000u);
    EXPECT_TRUE(t->tun.dns.empty());
}

// Rules come in object form, with members in any order and unknown ones ignored, or in array form.
// Unit matchers are bare strings and others are single-key objects. PortRange takes start and end
// in any order and skips extra members.
TEST(ConfigReaderTest, ReadsEveryMatcherForm) {
    auto c = vpn_config_from_json(config_with(R"(,"routing_rules":[
        {"matcher":"All","action":"Proxy","description":"a","priority":4294967295,"enabled":false},
        {"matcher":{"IpRange":["10.0.0.0",8]},"action":{"Direct":null},"description":"b","priority":0,"enabled":true,"x":1},
        ["All","Block","c",2,true],
        {"matcher":{"Not":{"Or":[{"Port":53},{"PortRange":{"end":90,"start":80,"other":0}},{"Protocol":{"Udp":null}}]}},
         "enabled":true,"priority":3,"description":"d","action":"Block"},
        {"matcher":{"And":[{"IpAddress":"::FFFF:1.2.3.4"},{"Domain":"x.test"}]},"action":"Proxy","description":"e","priority":5,"enabled":true}
    ])"));
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->routing_rules.size(), 5u);
    // priority covers the whole unsigned 32-bit range; 4294967295 is 2^32 - 1.
    EXPECT_EQ(c->routing_rules[0].priority, 4294967295u);
    EXPECT_FALSE(c->routing_rules[0].enabled);
    // std::get throws if the variant holds another alternative, so these reads also check which
    // matcher kind was built.
    const auto& range = std::get<RuleMatch::IpRange>(c->routing_rules[1].matcher.value);
    EXPECT_EQ(range.network.to_string(), "10.0.0.0");
    EXPECT_EQ(range.prefix_len, 8);
    EXPECT_EQ(c->routing_rules[1].action, RuleAction::Direct);
    EXPECT_EQ(c->routing_rules[2].action, RuleAction::Block);
    // Not reaches its inner matcher through the rule pointer, while Or keeps its alternatives in a
    // vector.
    const auto& negated = std::get<RuleMatch::Not>(c->routing_rules[3].matcher.value);
    const auto& alternatives = std::get<RuleMatch::Or>(negated.rule->value).rules;
    ASSERT_EQ(alternatives.size(), 3u);
    EXPECT_EQ(std::get<RuleMatch::PortRange>(alternatives[1].value).start, 80);
    EXPECT_EQ(std::get<RuleMatch::Protocol>(alternatives[2].value).protocol, IpProtocol::Udp);
}

// One input the reader must refuse, its exact message without the position suffix, and the anchor
// whose end gives the expected column.
struct Refusal {
    std::string text;
    std::string message;
    // The fault is reported just past the first occurrence of this piece of the text.
    std::string anchor;
};

TEST(ConfigReaderTest, RefusesWithMessageAndPosition) {
    // 200 nested arrays go past the nesting limit. The refusal is reported just after the 128th
    // '[' under "comment".
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Spliced by hand into vless objects that leave out other members on purpose.
    const std::string v = R"("uuid":"550e8400-e29b-41d4-a716-446655440000")";
    // For example, "{}" has anchor "{}" at offset 0, so the expected suffix is column 0 + 2 = 2.
    // Missing fields are reported at the end of their enclosing object. Names are case-sensitive,
    // so "Vless" is skipped as unknown and vless is missing.
    const std::vector<Refusal> cases = {
        {"{}", "missing field `vless`", "{}"},
        {R"({"Vless":)" + kVless + R"(,"tun":)" + kTun + "}", "missing field `vless`", kTun + "}"},
        {R"({"vless":{"address":"a","port":1,"port":2,)" + v + R"(},"tun":)" + kTun + "}", "duplicate field `port`",
         R"("port":1,"port")"},
        {R"({"vless":{"address":"a","port":70000,)" + v + "}}", "invalid value: integer `70000`, expected u16", "70000"},
        {R"({"vless":{"address":"a","port":-1,)" + v + "}}", "invalid value: integer `-1`, expected u16", "-1"},
        {R"({"vless":{"address":"a","port":443.0,)" + v + "}}", "invalid type: floating point `443.0`, expected u16",
         "443.0"},
        {R"({"vless":{"address":"a","port":"443",)" + v + "}}", "invalid type: string, expected u16", R"("443")"},
        {config_with(R"(,"log_level":300)"), "invalid value: integer `300`, expected u8", "300"},
        {R"({"vless":5})", "invalid type: integer `5`, expected struct VlessConfig", "5"},
        {R"({"vless":null})", "invalid type: null, expected struct VlessConfig", "null"},
        {R"({"vless":{"address":"a","port":1,"uuid":"abc"}})",
         "Invalid configuration: Invalid UUID length: expected 32 hex characters, got 3", R"("abc")"},
        {"[" + kVless + ",null]", "invalid length 2, expected struct VpnConfig with 5 elements", "null]"},
        {"[" + kVless + ",null," + kTun + ",[],2,9]", "invalid length 6, expected fewer elements in array", "9]"},
        {R"({"vless":["a",1,"550e8400e29b41d4a716446655440000"]})",
         "invalid length 3, expected struct VlessConfig with 5 elements", "0000\"]"},
        {config_with(R"(,"comment":)" + deep), "recursion limit exceeded", R"("comment":)" + std::string(128, '[')},
        {R"({"vless":)" + kVless + R"(,"tun":{"address":"10.0.0.2","netmask":"m","dns":"8.8.8.8"}})",
         "invalid type: string, expected a sequence", R"("dns":"8.8.8.8")"},
        {R"({"vless":)" + kVless + R"(,"tun":{"address":"10.0.0.2","netmask":"m","dns":{}}})",
         "invalid type: map, expected a sequence", R"("dns":)"},
        {R"({"vless":)" + kVless + R"(,"tun":{"address":"10.0.0.2","netmask":"m","mtu":-5}})",
         "invalid value: integer `-5`, expected u64", "-5"},
        {config_with(R"(,"routing_rules":[{"matcher":"All","action":"Block","description":"d","priority":1}])"),
         "missing field `enabled`", R"("priority":1})"},
        {config_with(R"(,"routing_rules":[["All","Block","d",1]])"),
         "invalid length 4, expected struct RoutingRule with 5 elements", R"(1])"},
        {config_with(R"(,"routing_rules":[7])"), "invalid type: integer `7`, expected struct RoutingRule", "[7"},
        {config_with(
             R"(,"routing_rules":[{"matcher":"All","action":"Drop","description":"d","priority":1,"enabled":true}])"),
         "unknown variant `Drop`, expected one of `Proxy`, `Direct`, `Block`", R"("Drop")"},
        {config_with_rule(R"("Everything")"),
         "unknown variant `Everything`, expected one of `All`, `IpAddress`, `IpRange`, `Port`, `PortRange`, "
         "`Protocol`, `Domain`, `And`, `Or`, `Not`",
         R"("Everything")"},
        {config_with_rule(R"({"Protocol":"Sctp"})"),
         "unknown variant `Sctp`, expected one of `Icmp`, `Tcp`, `Udp`, `Icmpv6`, `Other`", R"("Sctp")"},
        {config_with_rule(R"("IpAddress")"), "invalid type: unit variant, expected newtype variant", R"("IpAddress")"},
        {config_with_rule(R"("PortRange")"), "invalid type: unit variant, expected struct variant", R"("PortRange")"},
        {config_with_rule("5"), "invalid type: integer `5`, expected variant identifier", R"("matcher":5)"},
        {config_with_rule(R"({"IpRange":5})"), "invalid type: integer `5`, expected struct variant RuleMatch::IpRange",
         R"("IpRange":5)"},
        {config_with_rule(R"({"IpRange":["10.0.0.0"]})"),
         "invalid length 1, expected struct variant RuleMatch::IpRange with 2 elements", R"("10.0.0.0"])"},
        {config_with_rule(R"({"PortRange":[1]})"),
         "invalid length 1, expected struct variant RuleMatch::PortRange with 2 elements", R"([1])"},
        {config_with_rule(R"({"PortRange":{"start":1,"start":2,"end":3}})"), "duplicate field `start`",
         R"("start":1,"start")"},
        {config_with_rule(R"({"IpRange":{"network":"10.0.0.0"}})"), "missing field `prefix_len`", R"("10.0.0.0"})"},
        {config_with_rule(R"({"IpRange":["10.0.0.0",256]})"), "invalid value: integer `256`, expected u8", "256"},
        {config_with_rule(R"({"IpAddress":"1.2.3"})"), "invalid IP address syntax", R"("1.2.3")"},
        {config_with_rule(R"({"IpAddress":"010.0.0.1"})"), "invalid IP address syntax", R"("010.0.0.1")"},
        {config_with_rule(R"({"IpAddress":"fe80::1%eth0"})"), "invalid IP address syntax", R"("fe80::1%eth0")"},
        {config_with_rule(R"({"All":1})"), "invalid type: integer `1`, expected unit", R"("All":1)"},
        {config_with_rule(R"({"Port":53,"Domain":"x"})"), "invalid length 2, expected map with a single key",
         R"("Domain":"x"})"},
        {config_with_rule(R"({"And":{}})"), "invalid type: map, expected a sequence", R"("And":)"},
        {config_with("x"), "syntax error while parsing object", R"(0"})"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.text);
        auto config = vpn_config_from_json(c.text);
        ASSERT_FALSE(config.ok());
        // find takes the first occurrence, so each anchor must not appear earlier in its text than
        // the fault.
        const size_t at = c.text.find(c.anchor);
        ASSERT_NE(at, std::string::npos) << c.anchor;
        // Syntax errors are matched only by prefix, since more detail follows before the position.
        if (c.message.starts_with("syntax error")) {
            EXPECT_TRUE(config.error().message().starts_with(c.message)) << config.error().message();
            continue;
        }
        // Columns are one-based and point at the last character read. The anchor "70000" starting
        // at offset k gives column k + 5.
        EXPECT_EQ(config.error().message(), c.message + " at line 1 column " + std::to_string(at + c.anchor.size()));
    }
}

TEST(ConfigReaderTest, PositionCountsLinesAndColumns) {
    auto c = vpn_config_from_json("{\n  \"vless\": " + kVless + ",\n  \"tun\": {\"address\": \"a\"}\n}");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "missing field `netmask` at line 3 column 25");
    auto s = vpn_config_from_json("{\n\"vless\": tru }");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().ends_with(" at line 2 column 13")) << s.error().message();
    // The message carries only the position, with no "last read" text after it.
    EXPECT_EQ(s.error().message().find("last read"), std::string::npos);
}

TEST(ConfigWriterTest, WritesIndentedMembersInDeclarationOrder) {
    auto c = vpn_config_from_json(R"({
        "log_level": 3,
        "routing_rules": [
          {"enabled": true, "priority": 7, "description": "dns \"udp\"", "action": "Block",
           "matcher": {"And": [{"Protocol": "Udp"}, {"PortRange": [53, 53]}, {"Not": {"IpRange": {"prefix_len": 64, "network": "FD00::"}}}]}},
          {"matcher": "All", "action": "Proxy", "description": "", "priority": 0, "enabled": false}
        ],
        "tun": {"dns": ["1.1.1.1"], "mtu": 1400, "gateway": "10.0.0.1", "netmask": "255.255.255.0", "address": "10.0.0.2", "name": "t\u00e9"},
        "reality": {"spider_x": "/", "fingerprint": "firefox", "server_name": "sni.test", "short_id": "ab", "public_key": "pk"},
        "vless": {"encryption": "x", "flow": "xtls-rprx-vision", "uuid": "550E8400E29B41D4A716446655440000", "port": 443, "address": "h"}
    })");
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto text = vpn_config_to_json(*c);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({
  "vless": {
    "address": "h",
    "port": 443,
    "uuid": "550e8400-e29b-41d4-a716-446655440000",
    "flow": "xtls-rprx-vision",
    "encryption": "x"
  },
  "reality": {
    "public_key": "pk",
    "short_id": "ab",
    "server_name": "sni.test",
    "fingerprint": "firefox",
    "spider_x": "/"
  },
  "tun": {
    "name": "t)"
                     "\xC3\xA9"
                     R"(",
    "address": "10.0.0.2",
    "netmask": "255.255.255.0",
    "gateway": "10.0.0.1",
    "mtu": 1400,
    "dns": [
      "1.1.1.1"
    ]
  },
  "routing_rules": [
    {
      "matcher": {
        "And": [
          {
            "Protocol": "Udp"
          },
          {
            "PortRange": {
              "start": 53,
              "end": 53
            }
          },
          {
            "Not": {
              "IpRange": {
                "network": "fd00::",
                "prefix_len": 64
              }
            }
          }
        ]
      },
      "action": "Block",
      "description": "dns \"udp\"",
      "priority": 7,
      "enabled": true
    },
    {
      "matcher": "All",
      "action": "Proxy",
      "description": "",
      "priority": 0,
      "enabled": false
    }
  ],
  "log_level": 3
})");
    // What was written reads back to the same text.
    auto again = vpn_config_from_json(*text);
    // A second read and write must give identical text, so the output is a fixed point of the
    // round trip.
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(*vpn_config_to_json(*again), *text);
}

// Absent optionals (reality, flow, gateway, mtu) are left out entirely, while empty dns and
// routing_rules are written as [].
TEST(ConfigWriterTest, LeavesAbsentMembersOut) {
    auto c = vpn_config_from_json(config_with(R"(,"reality":null)"));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*vpn_config_to_json(*c), R"({
  "vless": {
    "address": "example.com",
    "port": 443,
    "uuid": "550e8400-e29b-41d4-a716-446655440000",
    "encryption": "none"
  },
  "tun": {
    "name": "zelk0",
    "address": "10.0.0.2",
    "netmask": "255.255.255.0",
    "dns": []
  },
  "routing_rules": [],
  "log_level": 2
})");
}

}  // namespace
}  // namespace zelk::engine
