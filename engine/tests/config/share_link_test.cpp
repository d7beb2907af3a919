#include <gtest/gtest.h>

#include "engine/src/config/share_link.h"

namespace zelk::engine {
namespace {

const std::string kId = "550e8400-e29b-41d4-a716-446655440000";
const std::string kHead = "vless://" + kId + "@example.com:443";
const std::string kReality = "security=reality&pbk=PK&sni=sni.test";

TEST(ParseVlessUrlTest, ReadsSettingsAndAddsTheDefaultTun) {
    auto c = parse_vless_url(kHead + "?type=ws&encryption=aes&flow=xtls-rprx-vision&" + kReality +
                             "&sid=ab&fp=Firefox&spx=%2F#My%20Server");
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->vless.address, "example.com");
    EXPECT_EQ(c->vless.port, 443);
    EXPECT_EQ(uuid_to_string(c->vless.uuid), kId);
    EXPECT_EQ(c->vless.flow, "xtls-rprx-vision");
    EXPECT_EQ(c->vless.encryption, "none");
    ASSERT_TRUE(c->reality);
    EXPECT_EQ(c->reality->public_key, "PK");
    EXPECT_EQ(c->reality->short_id, "ab");
    EXPECT_EQ(c->reality->server_name, "sni.test");
    EXPECT_EQ(c->reality->fingerprint, "Firefox");
    EXPECT_EQ(c->reality->spider_x, "/");
    EXPECT_EQ(c->tun.name, "zelk0");
    EXPECT_EQ(c->tun.address, "10.0.0.2");
    EXPECT_EQ(c->tun.netmask, "255.255.255.0");
    EXPECT_EQ(c->tun.gateway, "10.0.0.1");
    EXPECT_EQ(c->tun.mtu, 1500u);
    EXPECT_EQ(c->tun.dns, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
    EXPECT_TRUE(c->routing_rules.empty());
    EXPECT_EQ(c->log_level, 2);
}

TEST(ParseVlessUrlTest, ReadsTheLinkLeniently) {
    struct Case {
        std::string url;
        std::string address;
        uint16_t port;
        bool reality;
        std::string server_name;  // when reality
        std::optional<std::string> flow;
    };
    const Case cases[] = {
        {"vless://" + kId + "@[2001:db8::1]:443?" + kReality, "[2001:db8::1]", 443, true, "sni.test", {}},
        {"vless://" + kId + "@2001:db8::1:443?" + kReality, "2001:db8::1", 443, true, "sni.test", {}},
        {"vless://" + kId + "@example.com:+443", "example.com", 443, false, "", {}},
        {kHead + "?security=REALITY", "example.com", 443, false, "", {}},
        {kHead + "?security=reality&pbk=PK&sni=x#a#b", "example.com", 443, true, "x#a", {}},
        {kHead + "?" + kReality + "&sni=a+b", "example.com", 443, true, "a+b", {}},
        {kHead + "?" + kReality + "&sni=a%20b&&junk&=&sni=%zz", "example.com", 443, true, "%zz", {}},
        {kHead + "?" + kReality + "&sni=a%20b", "example.com", 443, true, "a b", {}},
        {kHead + "?flow=", "example.com", 443, false, "", std::string()},
        {"vless://" + kId + "@:443", "", 443, false, "", {}},  // accepted by the parser, refused below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto config = parse_vless_url(c.url);
        if (c.address.empty()) {
            ASSERT_FALSE(config.ok());
            EXPECT_EQ(config.error().message(), "Invalid configuration: VLESS address cannot be empty");
            continue;
        }
        ASSERT_TRUE(config.ok()) << config.error().message();
        EXPECT_EQ(config->vless.address, c.address);
        EXPECT_EQ(config->vless.port, c.port);
        EXPECT_EQ(config->vless.flow, c.flow);
        ASSERT_EQ(config->reality.has_value(), c.reality);
        if (c.reality) {
            EXPECT_EQ(config->reality->server_name, c.server_name);
            EXPECT_EQ(config->reality->fingerprint, "chrome");
        }
    }
}

TEST(ParseVlessUrlTest, RefusesWithTheFirstFailingCheck) {
    struct Case {
        std::string url;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"VLESS://" + kId + "@h:1", ErrorKind::ConfigParseError, "URL must start with vless://"},
        {" " + kHead, ErrorKind::ConfigParseError, "URL must start with vless://"},
        {kHead + "#%FF", ErrorKind::ConfigParseError,
         "Invalid name encoding: invalid utf-8 sequence of 1 bytes from index 0"},
        {"vless://" + kId + "example.com:443", ErrorKind::ConfigParseError, "Missing '@' in URL"},
        {"vless://" + kId + "@example.com?x=a:1@b", ErrorKind::ConfigParseError, "Missing ':' for port"},
        {"vless://" + kId + "@example.com:443/?" + kReality, ErrorKind::ConfigParseError, "Invalid port: 443/"},
        {"vless://" + kId + "@example.com:65536", ErrorKind::ConfigParseError, "Invalid port: 65536"},
        {"vless://" + kId + "@example.com:", ErrorKind::ConfigParseError, "Invalid port: "},
        {"vless://abc@example.com:443", ErrorKind::InvalidConfig, "Invalid UUID length: expected 32 hex characters, got 3"},
        {kHead + "?a%C3=1", ErrorKind::ConfigParseError,
         "Invalid key encoding: incomplete utf-8 byte sequence from index 1"},
        {kHead + "?a=%E2%82", ErrorKind::ConfigParseError,
         "Invalid value encoding: incomplete utf-8 byte sequence from index 0"},
        {kHead + "?security=reality&sni=x", ErrorKind::ConfigParseError, "Missing 'pbk' parameter for REALITY"},
        {kHead + "?security=reality&pbk=x", ErrorKind::ConfigParseError, "Missing 'sni' parameter for REALITY"},
        {"vless://" + kId + "@example.com:0", ErrorKind::InvalidConfig, "VLESS port cannot be 0"},
        {kHead + "?security=reality&pbk=x&sni=", ErrorKind::InvalidConfig, "REALITY server name cannot be empty"},
        {kHead + "?" + kReality + "&fp=opera", ErrorKind::InvalidConfig,
         "Invalid fingerprint: opera (must be one of: chrome, firefox, safari, edge, random)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto config = parse_vless_url(c.url);
        ASSERT_FALSE(config.ok());
        EXPECT_EQ(config.error().kind(), c.kind);
        EXPECT_EQ(config.error().text(), c.text);
    }
}

TEST(ToVlessUrlTest, WritesTheQueryInItsOrder) {
    VpnConfig c;
    c.vless.address = "example.com";
    c.vless.port = 0;  // written as it is: the writer does not validate
    c.vless.uuid = *parse_uuid(kId);
    EXPECT_EQ(to_vless_url(c, std::nullopt), "vless://" + kId + "@example.com:0?type=tcp&security=none");
    EXPECT_EQ(to_vless_url(c, std::string()), "vless://" + kId + "@example.com:0?type=tcp&security=none#");

    c.vless.flow = "xtls-rprx-vision";
    c.reality = RealityConfig{"a+b/c=", "", "sni.test", "chrome", std::nullopt};
    EXPECT_EQ(to_vless_url(c, std::string("My Server")),
              "vless://" + kId +
                  "@example.com:0?type=tcp&flow=xtls-rprx-vision&security=reality&pbk=a%2Bb%2Fc%3D"
                  "&sni=sni.test&fp=chrome#My%20Server");
    c.reality->short_id = "ab";
    c.reality->spider_x = "/";
    EXPECT_EQ(to_vless_url(c, std::string("\xC3\xA9~")),
              "vless://" + kId +
                  "@example.com:0?type=tcp&flow=xtls-rprx-vision&security=reality&pbk=a%2Bb%2Fc%3D"
                  "&sid=ab&sni=sni.test&fp=chrome&spx=%2F#%C3%A9~");
}

TEST(ToVlessUrlTest, WrittenLinksReadBack) {
    VpnConfig c;
    c.vless.address = "2001:db8::1";
    c.vless.port = 8443;
    c.vless.uuid = *parse_uuid(kId);
    c.vless.flow = "f &=%";
    c.vless.encryption = "aes";
    c.tun.address = "192.168.7.2";
    c.log_level = 4;
    for (bool with_reality : {false, true}) {
        if (with_reality) c.reality = RealityConfig{"k/+", "0123", "s n", "Safari", std::string("/x?y")};
        const std::string url = to_vless_url(c, std::string("n#1"));
        auto back = parse_vless_url(url);
        ASSERT_TRUE(back.ok()) << url << ": " << back.error().message();
        EXPECT_EQ(back->vless.address, c.vless.address);
        EXPECT_EQ(back->vless.port, c.vless.port);
        EXPECT_EQ(back->vless.uuid, c.vless.uuid);
        EXPECT_EQ(back->vless.flow, c.vless.flow);
        EXPECT_EQ(back->vless.encryption, "none");
        ASSERT_EQ(back->reality.has_value(), with_reality);
        if (with_reality) {
            EXPECT_EQ(back->reality->public_key, c.reality->public_key);
            EXPECT_EQ(back->reality->short_id, c.reality->short_id);
            EXPECT_EQ(back->reality->server_name, c.reality->server_name);
            EXPECT_EQ(back->reality->fingerprint, c.reality->fingerprint);
            EXPECT_EQ(back->reality->spider_x, c.reality->spider_x);
        }
        EXPECT_EQ(back->tun.address, "10.0.0.2");
        EXPECT_EQ(back->log_level, 2);
    }
}

}  // namespace
}  // namespace zelk::engine
