// XrayBuilder against golden xray.json files: every byte is compared, since the proxy program
// reads exactly this text.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/xray/xray_builder.h"

namespace zelk::engine::xray {
namespace {

// The builder as start-up makes it, with DNS protection on.
XrayOptions startupOptions() {
    XrayOptions o;
    o.LocalSocksListen = "127.0.0.1";
    o.LocalSocksPort = 10808;
    o.LogAccessPath = "C:\\Users\\me\\AppData\\Roaming\\ZelkVPN\\logs\\xray-access.log";
    o.LogErrorPath = "C:\\Users\\me\\AppData\\Roaming\\ZelkVPN\\logs\\xray-error.log";
    o.LogLevel = "warning";
    o.EnableFakeDNS = true;
    o.FakeDNSPool = "198.18.0.0/15";
    o.FakeDNSPoolSize = 65535;
    return o;
}

// The boolean is true here and false in plainDns; DnsFieldsChangeAsOneUnit asserts that builds
// with the two sets differ.
config::ProxyDnsOptions protectedDns() {
    return {{"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"}, true, "127.0.0.1", 53};
}

config::ProxyDnsOptions plainDns() { return {{"1.1.1.1", "8.8.8.8"}, false, "127.0.0.1", 53}; }

// A complete profile that passes every check in ValidationMessagesInOrder; each golden case starts
// from it and changes only a few fields.
profile::Profile tcpProfile() {
    profile::Profile p;
    p.ID = "0123456789abcdef0123456789abcdef";
    p.Name = "Test";
    p.Server.Address = "198.51.100.7";
    p.Server.Port = 443;
    p.Server.UserID = "6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b";
    p.Server.Flow = "xtls-rprx-vision";
    p.Server.Transport = "tcp";
    p.Server.Reality = {"www.example.com", "PUBKEYpubkeyPUBKEYpubkeyPUBKEYpubkey0123456", "6ba85179e30d4fc2", "chrome", ""};
    return p;
}

// GOLDEN_DIR must be defined at compile time as a string literal, or this line will not compile.
std::string goldenPath(const std::string& name) { return std::string(GOLDEN_DIR) + "/" + name + ".json"; }

// Binary mode keeps the bytes exact; a missing file reads as an empty string, so the comparison
// fails instead of throwing.
std::string readGolden(const std::string& name) {
    std::ifstream in(goldenPath(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(XrayBuilder, WritesTheGoldenConfigurations) {
    struct Case {
        std::string golden;
        XrayOptions options;
        config::ProxyDnsOptions dns;
        profile::Profile profile;
    };
    std::vector<Case> cases;
    cases.push_back({"tcp_dns_protection", startupOptions(), protectedDns(), tcpProfile()});
    {
        // The flow is cleared for grpc, and a splithttp path is set so the golden file shows what
        // a grpc build writes with it present; the service name holds characters that are special
        // in markup and JSON.
        auto p = tcpProfile();
        p.Server.Transport = "grpc";
        p.Server.Flow = "";
        p.Server.TransportSettings.GRPCServiceName = "svc<1>&x";
        p.Server.TransportSettings.SplitHTTPPath = "/ignored";
        cases.push_back({"grpc_service", startupOptions(), protectedDns(), p});
        // push_back stored a copy of p above, so clearing the name here changes only the
        // "grpc_no_service" case.
        p.Server.TransportSettings.GRPCServiceName = "";
        cases.push_back({"grpc_no_service", startupOptions(), protectedDns(), p});
    }
    {
        auto p = tcpProfile();
        // Surrounding spaces are accepted on the transport, matching the " tcp " value that passes
        // validation later.
        p.Server.Transport = " splithttp ";
        p.Server.TransportSettings = {"", "cdn.example.com", "/up", ""};
        p.Server.Reality.SpiderX = "/spider";
        cases.push_back({"splithttp", startupOptions(), protectedDns(), p});
    }
    {
        auto p = tcpProfile();
        p.Server.Flow = "xtls-rprx-vision-udp443";
        p.Server.TransportSettings.GRPCServiceName = "ignored-on-tcp";
        cases.push_back({"udp443", startupOptions(), protectedDns(), p});
    }
    cases.push_back({"local_dns_off", startupOptions(), plainDns(), tcpProfile()});
    {
        // Every field the builder defaults, left empty.
        XrayOptions o = startupOptions();
        // Whitespace-only strings, a zero port and a negative pool size are each treated as unset;
        // the golden file records which values the builder puts in their place.
        o.LocalSocksListen = "  ";
        o.LocalSocksPort = 0;
        o.LogAccessPath = "";
        o.LogLevel = "";
        o.FakeDNSPool = " \t";
        o.FakeDNSPoolSize = -1;
        cases.push_back({"defaults", o, {{}, true, " ", 0}, tcpProfile()});
    }
    {
        XrayOptions o = startupOptions();
        o.EnableFakeDNS = false;
        cases.push_back({"fake_dns_off", o, protectedDns(), tcpProfile()});
        cases.push_back({"fake_and_local_dns_off", o, {{}, false, "", 0}, tcpProfile()});
    }

    // With ZELK_UPDATE_GOLDEN set, each golden file is rewritten from the build output before the
    // comparison, so every case passes and only a diff of the files shows changes.
    const bool update = std::getenv("ZELK_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.golden);
        XrayBuilder b(c.options, c.dns);
        auto out = b.Build(c.profile);
        // ASSERT ends the whole loop at the first failed build, so later cases are not reached.
        ASSERT_TRUE(out.ok()) << out.error().message();
        if (update) std::ofstream(goldenPath(c.golden), std::ios::binary) << *out;
        EXPECT_EQ(*out, readGolden(c.golden));
    }
}

// Each failure shows only once every check before it passes: the profile is mended one field
// at a time and the next message must follow.
TEST(XrayBuilder, ValidationMessagesInOrder) {
    XrayOptions o = startupOptions();
    // This port is reported only in the last step, so options are checked after every profile
    // field.
    o.LocalSocksPort = 70000;
    XrayBuilder b(o, protectedDns());
    profile::Profile p;
    // Port 0 and an unsupported flow are present from the start, yet the missing address is
    // reported first.
    p.Server.Port = 0;
    p.Server.Flow = "xtls-rprx-direct";
    // Unlike the transport, the flow is not trimmed: " xtls-rprx-vision" is rejected, while an
    // empty flow passes.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"profile.server.address is required", [&] { p.Server.Address = "198.51.100.7"; }},
        {"profile.server.port must be 1..65535 (got 0)", [&] { p.Server.Port = 65536; }},
        {"profile.server.port must be 1..65535 (got 65536)", [&] { p.Server.Port = 443; }},
        {"profile.server.userID is required", [&] { p.Server.UserID = "u"; }},
        {"profile.server.transport is required", [&] { p.Server.Transport = "ws"; }},
        {"profile.server.transport must be one of tcp, grpc, splithttp (got \"ws\")", [&] { p.Server.Transport = " TCP "; }},
        {"profile.server.transport must be one of tcp, grpc, splithttp (got \"TCP\")",
         [&] { p.Server.Transport = " tcp "; }},
        {"profile.server.flow is not a supported value (got \"xtls-rprx-direct\")",
         [&] { p.Server.Flow = " xtls-rprx-vision"; }},
        {"profile.server.flow is not a supported value (got \" xtls-rprx-vision\")", [&] { p.Server.Flow = ""; }},
        {"profile.server.reality.serverName is required", [&] { p.Server.Reality.ServerName = "sni"; }},
        {"profile.server.reality.publicKey is required", [&] { p.Server.Reality.PublicKey = "pk"; }},
        {"profile.server.reality.shortID is required", [&] { p.Server.Reality.ShortID = "ab"; }},
        {"profile.server.reality.fingerprint is required", [&] { p.Server.Reality.Fingerprint = "chrome"; }},
        {"local socks port must be 1..65535 (got 70000)", [] {}},
    };
    // Each mend captures p by reference and fixes exactly the field that its message names. The
    // next Build must then report the following message.
    for (const auto& [message, mend] : steps) {
        auto out = b.Build(p);
        ASSERT_FALSE(out.ok()) << "expected: " << message;
        EXPECT_EQ(out.error().message(), message);
        mend();
    }
    // The final mend does nothing, because that fault lies in the builder's options; a builder
    // with valid options proves that the mended profile now builds.
    XrayBuilder ok(startupOptions(), protectedDns());
    EXPECT_TRUE(ok.Build(p).ok());
}

TEST(XrayBuilder, SocksInboundIsReadBackFromTheConfiguration) {
    XrayOptions o = startupOptions();
    o.LocalSocksListen = "127.0.0.2";
    o.LocalSocksPort = 1080;
    auto out = XrayBuilder(o, protectedDns()).Build(tcpProfile());
    ASSERT_TRUE(out.ok());
    // The endpoint is read back from the JSON text itself, not from the options.
    const auto ep = socksInbound(*out);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->host, "127.0.0.2");
    EXPECT_EQ(ep->port, 1080);
    // Input with only a "dns-in" inbound, or input that is not JSON, yields no endpoint.
    EXPECT_FALSE(socksInbound("{\"inbounds\":[{\"tag\":\"dns-in\",\"listen\":\"127.0.0.1\",\"port\":53}]}"));
    EXPECT_FALSE(socksInbound("not json"));
}

// The four DNS fields change as one unit: a build running beside a settings change sees the
// old set or the new one, never a mix.
TEST(XrayBuilder, DnsFieldsChangeAsOneUnit) {
    XrayBuilder b(startupOptions(), protectedDns());
    // These two outputs are the only results a build may return while the settings flip.
    const std::string withProtection = *b.Build(tcpProfile());
    b.SetDnsOptions(plainDns());
    const std::string without = *b.Build(tcpProfile());
    ASSERT_NE(withProtection, without);

    std::atomic<bool> stop{false};
    // The flipper switches between the two DNS sets as fast as it can until stop is set. A build
    // that read fields from both sets would match neither reference output.
    std::thread flipper([&] {
        for (bool on = false; !stop; on = !on) b.SetDnsOptions(on ? protectedDns() : plainDns());
    });
    // 2000 builds give the race many chances to show. Passing does not prove that the swap is
    // atomic.
    for (int i = 0; i < 2000; ++i) {
        const std::string got = *b.Build(tcpProfile());
        ASSERT_TRUE(got == withProtection || got == without) << got;
    }
    // stop must be set before join, or the flipper loops forever.
    stop = true;
    flipper.join();
}

}  // namespace
}  // namespace zelk::engine::xray
