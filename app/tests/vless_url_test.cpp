// Share links written from the manual entry's fields, read back by the core's own link reader.

#include <gtest/gtest.h>

#include "app/services/vless_url_parser.h"
#include "core/profile/profile.h"

namespace zelk::app {
namespace {

const QString kUuid = QStringLiteral("5b1e6d0c-8f3a-4c2e-9d7b-2a4f6e8c0b1d");
// The key holds '+', '/' and '=', which links must percent-encode, and '-' and '_', which they
// keep, so one value checks both sides of the encoding.
const QString kKey = QStringLiteral("Zx+/9kQ-_Ab1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1w=");

// What the configuration screen's manual entry builds.
VpnConfig config(QString address, std::optional<QString> flow, std::optional<RealityConfig> reality) {
    // Port 443 and encryption "none" are fixed, so the cases below vary only the address, the flow
    // and the REALITY part; a nullopt flow or reality leaves that member out of both the link and
    // the JSON.
    return VpnConfig{VlessConfig{std::move(address), 443, kUuid, std::move(flow), QStringLiteral("none")},
                     std::move(reality),
                     TunConfig{QStringLiteral("zelk0"),
                               QStringLiteral("10.0.0.2"),
                               QStringLiteral("255.255.255.0"),
                               QStringLiteral("10.0.0.1"),
                               1500,
                               {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")}},
                     {},
                     2};
}

RealityConfig reality(QString shortId, std::optional<QString> spiderX = std::nullopt) {
    return RealityConfig{kKey, std::move(shortId), QStringLiteral("www.example.com"), QStringLiteral("chrome"),
                         std::move(spiderX)};
}

// The query always opens with type=tcp and security, then follows the order flow, pbk, sid, sni,
// fp, spx, each present only when set and non-empty.
TEST(VlessUrl, ExactLinks) {
    struct Case {
        VpnConfig config;
        QString link;
    };
    const QString base = QStringLiteral("vless://") + kUuid + QStringLiteral("@");
    // Case three gives an empty flow and gets no flow parameter, the same as nullopt in case two;
    // case four writes the IPv6 address without brackets, so its port follows the last colon.
    const Case cases[] = {
        {config(QStringLiteral("vpn.example.com"), QStringLiteral("xtls-rprx-vision"), reality(QString())),
         base + QStringLiteral("vpn.example.com:443?type=tcp&security=reality&flow=xtls-rprx-vision"
                               "&pbk=Zx%2B%2F9kQ-_Ab1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1w%3D&sni=www.example.com&fp=chrome")},
        {config(QStringLiteral("203.0.113.7"), std::nullopt, std::nullopt),
         base + QStringLiteral("203.0.113.7:443?type=tcp&security=none")},
        {config(QStringLiteral("203.0.113.7"), QString(), reality(QStringLiteral("ab12"), QStringLiteral("/a b"))),
         base + QStringLiteral(
                    "203.0.113.7:443?type=tcp&security=reality&pbk=Zx%2B%2F9kQ-_Ab1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1w%3D"
                    "&sid=ab12&sni=www.example.com&fp=chrome&spx=%2Fa%20b")},
        {config(QStringLiteral("2001:db8::1"), std::nullopt, reality(QString(), QString())),
         base + QStringLiteral(
                    "2001:db8::1:443?type=tcp&security=reality&pbk=Zx%2B%2F9kQ-_Ab1cD2eF3gH4iJ5kL6mN7oP8qR9sT0uV1w%3D"
                    "&sni=www.example.com&fp=chrome")},
    };
    for (const Case& c : cases) EXPECT_EQ(VlessUrlParser::generateVlessUrl(c.config), c.link);
}

TEST(VlessUrl, ComponentEncodingKeepsOnlyTheUnreservedMarks) {
    // Letters, digits and these nine marks pass through unchanged; every other character is
    // percent-encoded.
    EXPECT_EQ(VlessUrlParser::encodeComponent(QStringLiteral("AZaz09-_.!~*'()")), QStringLiteral("AZaz09-_.!~*'()"));
    // '%' itself becomes %25, so a value that already holds an escape is encoded again rather than
    // passed through.
    EXPECT_EQ(VlessUrlParser::encodeComponent(QStringLiteral(" /?#[]@$&+,;=:%\"<>\\^`{|}")),
              QStringLiteral("%20%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%3A%25%22%3C%3E%5C%5E%60%7B%7C%7D"));
    // Characters outside ASCII are encoded as their UTF-8 bytes: é is two bytes (%C3%A9) and the
    // emoji, a surrogate pair in QString, is four.
    EXPECT_EQ(VlessUrlParser::encodeComponent(QString::fromUtf8("/\u00e9\U0001F600")),
              QStringLiteral("%2F%C3%A9%F0%9F%98%80"));
}

// A spider path with blanks, '?', '&' and é must come back from the core's reader byte for byte
// after encoding.
TEST(VlessUrl, TheCoreReadsWhatIsWritten) {
    const VpnConfig c = config(QStringLiteral("vpn.example.com"), QStringLiteral("xtls-rprx-vision"),
                               reality(QStringLiteral("ab12"), QString::fromUtf8("/path with blanks?q=1&\u00e9")));
    auto p = profile::ParseVLESSURL(VlessUrlParser::generateVlessUrl(c).toStdString());
    ASSERT_TRUE(p) << p.error().message();
    const profile::Server& s = p->Server;
    EXPECT_EQ(s.UserID, kUuid.toStdString());
    EXPECT_EQ(s.Address, "vpn.example.com");
    EXPECT_EQ(s.Port, 443);
    EXPECT_EQ(s.Flow, "xtls-rprx-vision");
    EXPECT_EQ(s.Transport, "tcp");
    EXPECT_EQ(s.Reality.PublicKey, kKey.toStdString());
    EXPECT_EQ(s.Reality.ShortID, "ab12");
    EXPECT_EQ(s.Reality.ServerName, "www.example.com");
    EXPECT_EQ(s.Reality.Fingerprint, "chrome");
    // The core returns the decoded path as UTF-8, so é compares as the two bytes C3 A9.
    EXPECT_EQ(s.Reality.SpiderX, "/path with blanks?q=1&\xc3\xa9");

    // Without REALITY, or with an IPv6 address written bare, the core refuses the link.
    EXPECT_FALSE(
        profile::ParseVLESSURL(VlessUrlParser::generateVlessUrl(config(QStringLiteral("h"), {}, {})).toStdString()));
    // With the port appended to a bare IPv6 address the core cannot split host from port, so it
    // rejects the link that ExactLinks expects the writer to produce.
    EXPECT_FALSE(profile::ParseVLESSURL(
        VlessUrlParser::generateVlessUrl(config(QStringLiteral("2001:db8::1"), {}, reality(QString()))).toStdString()));
}

// Members come out in a fixed order (vless, reality, tun, routing_rules, log_level), and the test
// compares the whole string, so reordering a member breaks it even when the JSON means the same.
TEST(VpnConfig, JsonFormKeepsTheMemberOrder) {
    EXPECT_EQ(
        config(QStringLiteral("h"), QStringLiteral("f"), reality(QStringLiteral("s"), QStringLiteral("/"))).toJson(),
        QStringLiteral(R"({"vless":{"address":"h","port":443,"uuid":")") + kUuid +
            QStringLiteral(R"(","flow":"f","encryption":"none"},"reality":{"public_key":")") + kKey +
            QStringLiteral(R"(","short_id":"s","server_name":"www.example.com","fingerprint":"chrome","spider_x":"/"},)"
                           R"("tun":{"name":"zelk0","address":"10.0.0.2","netmask":"255.255.255.0","gateway":"10.0.0.1",)"
                           R"("mtu":1500,"dns":["8.8.8.8","8.8.4.4"]},"routing_rules":[],"log_level":2})"));
    // With flow and reality both nullopt, the "flow" member and the whole "reality" object are
    // absent, not null.
    EXPECT_EQ(config(QStringLiteral("h"), std::nullopt, std::nullopt).toJson(),
              QStringLiteral(R"({"vless":{"address":"h","port":443,"uuid":")") + kUuid +
                  QStringLiteral(
                      R"(","encryption":"none"},"tun":{"name":"zelk0","address":"10.0.0.2","netmask":"255.255.255.0",)"
                      R"("gateway":"10.0.0.1","mtu":1500,"dns":["8.8.8.8","8.8.4.4"]},"routing_rules":[],"log_level":2})"));
}

}  // namespace
}  // namespace zelk::app
