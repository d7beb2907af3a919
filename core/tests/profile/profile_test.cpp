#include <gtest/gtest.h>

#include <regex>

#include "common/base/strings.h"
#include "core/profile/profile.h"

namespace zelk::profile {
namespace {

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string link(const std::string& authority, const std::string& rest = "") {
    return std::string("vless://") + kUser + "@" + authority + rest;
}

TEST(NewID, ThirtyTwoLowercaseHexAndFresh) {
    auto a = NewID();
    auto b = NewID();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(*a, *b);
}

TEST(ParseVLESSURL, FullLink) {
    auto p = ParseVLESSURL(link("example.com:443",
                                "?type=tcp&encryption=none&security=reality&pbk=Pk-_x&fp=chrome&sni=www.example.org"
                                "&sid=ab12&spx=%2F&flow=xtls-rprx-vision#My%20Server"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(std::regex_match(p->ID, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(p->Name, "My Server");
    EXPECT_EQ(p->Source, "user");
    EXPECT_TRUE(p->Country.empty() && p->City.empty() && p->Tags.empty());
    const Server& s = p->Server;
    EXPECT_EQ(s.Address, "example.com");
    EXPECT_EQ(s.Port, 443);
    EXPECT_EQ(s.UserID, kUser);
    EXPECT_EQ(s.Flow, "xtls-rprx-vision");
    EXPECT_EQ(s.Transport, "tcp");
    EXPECT_EQ(s.Reality, (Reality{"www.example.org", "Pk-_x", "ab12", "chrome", "/"}));
    EXPECT_EQ(s.TransportSettings, TransportSettings{});
}

TEST(ParseVLESSURL, BareLinkDefaultsAndTimes) {
    auto p = ParseVLESSURL(link("10.0.0.7:8443"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Name, "10.0.0.7");
    EXPECT_EQ(p->Server.Transport, "tcp");
    EXPECT_TRUE(p->Server.Flow.empty());
    EXPECT_EQ(p->Server.Reality, Reality{});
    EXPECT_FALSE(p->CreatedAt.isZero());
    const int64_t apart = p->UpdatedAt.nanosSince(p->CreatedAt);
    EXPECT_GE(apart, 0);
    EXPECT_LT(apart, 1'000'000);
    EXPECT_EQ(json::dumpCompact(toJson(*p)["server"]["transportSettings"]), "{}");
}

// Links as panels and apps write them; the reader keeps what it can.
TEST(ParseVLESSURL, LenientForms) {
    struct Case {
        std::string raw;
        std::string name, address, transport, serverName;
        int64_t port;
    };
    const Case cases[] = {
        {"  VLESS://" + std::string(kUser) + "@Host.example:443  ", "Host.example", "Host.example", "tcp", "", 443},
        {link("h:1", "#Two+Words"), "Two Words", "h", "tcp", "", 1},
        // "%25" after a number: once decoded the name ends in a bare "%", which stays.
        {link("h:1", "#50%25"), "50%", "h", "tcp", "", 1},
        {link("h:1", "#Z\xC3\xBCrich Server 1 "), "Z\xC3\xBCrich Server 1", "h", "tcp", "", 1},
        {link("h:1", "?type=GRPC&serviceName=svc"), "h", "h", "grpc", "", 1},
        {link("h:1", "?serverName=from-server-name"), "h", "h", "tcp", "from-server-name", 1},
        {link("h:1", "?sni=sni.example&serverName=other"), "h", "h", "tcp", "sni.example", 1},
        {link("h:1", "?type=grpc&type=tcp"), "h", "h", "grpc", "", 1},
        {link("h:1", "?sni=%zz&serverName=fallback"), "h", "h", "tcp", "fallback", 1},
        {link("[2001:db8::1]:443"), "2001:db8::1", "2001:db8::1", "tcp", "", 443},
        {"vless://" + std::string(kUser) + ":ignored-password@h:65535", "h", "h", "tcp", "", 65535},
        {"vless://%20" + std::string(kUser) + "%20@h:2", "h", "h", "tcp", "", 2},
        {link("h:1/some/path", "?type=tcp"), "h", "h", "tcp", "", 1},
    };
    for (const auto& c : cases) {
        auto p = ParseVLESSURL(c.raw);
        ASSERT_TRUE(p) << c.raw << ": " << p.error().message();
        EXPECT_EQ(p->Name, c.name) << c.raw;
        EXPECT_EQ(p->Server.Address, c.address) << c.raw;
        EXPECT_EQ(p->Server.Port, c.port) << c.raw;
        EXPECT_EQ(p->Server.UserID, kUser) << c.raw;
        EXPECT_EQ(p->Server.Transport, c.transport) << c.raw;
        EXPECT_EQ(p->Server.Reality.ServerName, c.serverName) << c.raw;
    }
}

TEST(ParseVLESSURL, SplitHttpSettingsKeepPipeInQuery) {
    auto p = ParseVLESSURL(link("h:443", "?type=splithttp&host=cdn.example&path=/a|b&mode=packet-up&spx=/x+y"));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Server.Transport, "splithttp");
    EXPECT_EQ(p->Server.TransportSettings, (TransportSettings{"", "cdn.example", "/a|b", "packet-up"}));
    EXPECT_EQ(p->Server.Reality.SpiderX, "/x y");
}

TEST(ParseVLESSURL, Refusals) {
    struct Case {
        std::string raw;
        std::string error;
    };
    const Case cases[] = {
        {"", "invalid scheme: expected vless"},
        {"http://" + std::string(kUser) + "@h:443", "invalid scheme: expected vless"},
        {"vless//" + std::string(kUser) + "@h:443", "invalid scheme: expected vless"},
        {"vless://h:443", "missing vless user id"},
        {"vless://%20%20@h:443", "missing vless user id"},
        {"vless:" + std::string(kUser) + "@h:443", "missing vless user id"},
        {link(""), "missing host"},
        {link(":443"), "missing host"},
        {link("[]:443"), "missing host"},
        {link("h"), "missing port"},
        {link("h:"), "invalid port"},
        {link("h:abc"), "invalid port"},
        {link("h:+443"), "invalid port"},
        {link("h:0"), "port out of range"},
        {link("h:65536"), "port out of range"},
        {link("h:99999999999999999999"), "invalid port"},
        {link("2001:db8::1:443"), "too many colons in address (an IPv6 address needs brackets)"},
        {link("[2001:db8::1:443"), "missing ']' in address"},
        {link("[2001:db8::1]"), "missing port"},
        {link("h:443", "?security=Reality"), "unsupported security: only reality is supported"},
        {link("h:443", "?security=none"), "unsupported security: only reality is supported"},
        {link("h:443", "?security=reality&encryption=NONE"), "unsupported encryption: only none is supported"},
        {link("h:443", "#bad%zz"), "invalid link: bad percent-escape in the name"},
        {"vless://" + std::string(kUser) + "%z@h:443", "invalid link: bad percent-escape in the user id"},
        {link("h:443", "?x=\x01"), "invalid link: control character"},
    };
    for (const auto& c : cases) {
        auto p = ParseVLESSURL(c.raw);
        ASSERT_FALSE(p) << c.raw;
        EXPECT_EQ(p.error().message(), c.error) << c.raw;
        // The user id is a credential: no message may repeat it.
        EXPECT_EQ(p.error().message().find(kUser), std::string::npos) << c.raw;
    }
}

Profile sampleProfile() {
    Profile p;
    p.ID = "0123456789abcdef0123456789abcdef";
    p.Name = "<b>Fish & Chips</b> \xFF";
    p.Country = "United Kingdom";
    p.City = "London";
    p.Source = "preset";
    p.CreatedAt = Time{};  // year 1
    p.UpdatedAt = Time::fromUnix(1700000000, 120000000);
    p.Tags = {"fast", "uk"};
    p.Server = Server{"lon.example",
                      8443,
                      kUser,
                      "xtls-rprx-vision",
                      "grpc",
                      Reality{"www.example.org", "pbk", "ab", "chrome", "/"},
                      TransportSettings{"grpc-svc", "h", "/p", "auto"}};
    return p;
}

TEST(ProfileJson, MinimalProfileOmitsEmptyMembers) {
    Profile p;
    p.ID = "00000000000000000000000000000001";
    p.Name = "n";
    p.Source = "user";
    p.CreatedAt = Time::fromUnix(0, 1);
    p.UpdatedAt = Time::fromUnix(0, 0);
    p.Server.Address = "a";
    p.Server.Port = 1;
    p.Server.Transport = "tcp";
    EXPECT_EQ(json::dumpAnswer(toJson(p)),
              R"({"id":"00000000000000000000000000000001","name":"n","source":"user",)"
              R"("createdAt":"1970-01-01T00:00:00.000000001Z","updatedAt":"1970-01-01T00:00:00Z",)"
              R"("server":{"address":"a","port":1,"userId":"","transport":"tcp",)"
              R"("reality":{"serverName":"","publicKey":"","shortId":"","fingerprint":""},"transportSettings":{}}})"
              "\n");
}

TEST(ProfileJson, RoundTripKeepsEveryMember) {
    const Profile p = sampleProfile();
    const std::string text = json::dumpFile(toJson(p));
    EXPECT_NE(text.find("\\u003cb\\u003eFish \\u0026 Chips\\u003c/b\\u003e"), std::string::npos);
    EXPECT_NE(text.find("\"createdAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);
    EXPECT_NE(text.find("\"updatedAt\": \"2023-11-14T22:13:20.12Z\""), std::string::npos);
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    json::FieldReader r(*doc);
    Profile back = readProfile(r);
    EXPECT_FALSE(r.typeError());
    Profile expected = p;
    expected.Name = toValidUtf8(p.Name);  // ill-formed bytes are written as U+FFFD
    EXPECT_EQ(back, expected);
}

TEST(ProfileJson, ReadMatchesKeysWithoutCaseAndSkipsWrongTypes) {
    struct Case {
        const char* text;
        std::string id, name, address;
        int64_t port;
        bool typeError;
    };
    const Case cases[] = {
        {R"({"ID":"x","NAME":"n","Server":{"ADDRESS":"h","Port":443}})", "x", "n", "h", 443, false},
        {R"({"Name":"folded","name":"exact"})", "", "exact", "", 0, false},
        {R"({"name":"exact","NAME":"folded"})", "", "exact", "", 0, false},
        {R"({"name":"first","name":"last"})", "", "last", "", 0, false},
        {R"({"id":5,"name":"n","createdAt":"yesterday","server":{"port":443.7,"address":"h"}})", "", "n", "h", 0, true},
        {R"({"name":"n","server":"h:443","unknown":{"deep":[1]}})", "", "n", "", 0, true},
        {R"({"name":null,"tags":null,"server":null})", "", "", "", 0, false},
    };
    for (const auto& c : cases) {
        auto doc = json::parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        json::FieldReader r(*doc);
        const Profile p = readProfile(r);
        EXPECT_EQ(p.ID, c.id) << c.text;
        EXPECT_EQ(p.Name, c.name) << c.text;
        EXPECT_EQ(p.Server.Address, c.address) << c.text;
        EXPECT_EQ(p.Server.Port, c.port) << c.text;
        EXPECT_EQ(r.typeError(), c.typeError) << c.text;
    }
}

}  // namespace
}  // namespace zelk::profile
