#include <gtest/gtest.h>

#include "winsim/ipv4.h"
#include "winsim/model.h"
#include "winsim/samples.h"
#include "winsim/wildcard.h"

namespace zelk::winsim {
namespace {

TEST(Model, SamplesRoundTripThroughJson) {
    for (const auto& name : sampleNames()) {
        const auto s = sampleHost(name);
        ASSERT_TRUE(s) << name;
        auto back = parseHostState(dumpHostState(*s));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(dumpHostState(*back), dumpHostState(*s)) << name;
    }
}

TEST(Model, StateHoldsOnlyWhatWindowsShows) {
    const auto j = toJson(*sampleHost("laptop"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"adapters", "routes", "doh", "firewallRules", "firewallProfiles", "language"}));
    // A state without profiles or language (the samples) has those of a Windows as installed.
    EXPECT_EQ(j["language"], "en-US");
    ASSERT_EQ(j["firewallProfiles"].size(), 3u);
    EXPECT_EQ(j["firewallProfiles"][2]["name"], "Public");
    EXPECT_EQ(j["firewallProfiles"][2]["defaultOutboundAction"], "NotConfigured");
}

TEST(Model, RefusesBrokenStates) {
    for (const char* bad :
         {R"({"adapters":[{"name":"a","index":0}]})", R"({"adapters":[{"name":"a","index":5},{"name":"A","index":6}]})",
          R"({"adapters":[{"name":"a","index":1}]})",
          R"({"routes":[{"destination":"x","mask":"0.0.0.0","gateway":"1.1.1.1","interfaceIndex":3}]})", "[1]",
          R"({"language":"fr-FR"})", R"({"firewallProfiles":[{"enabled":"True"}]})"}) {
        EXPECT_FALSE(parseHostState(bad)) << bad;
    }
}

// An adapter's interface GUID is its own: kept in the state file, and not taken over by a later
// adapter that gets the same index. One without a GUID of its own (the samples') shows the one
// derived from its index, and keeps it through the state file.
TEST(Model, AnAdapterKeepsItsOwnGuid) {
    HostState s = *sampleHost("laptop");
    const Adapter* wifi = findAdapter(s, "Wi-Fi");
    EXPECT_EQ(interfaceGuid(*wifi), "{0000000C-5A1C-4E7D-9B2F-00000000000C}");
    auto back = parseHostState(dumpHostState(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(findAdapter(*back, "Wi-Fi")->interfaceGuid, "{0000000C-5A1C-4E7D-9B2F-00000000000C}");

    Adapter tun;
    tun.name = "ZelkVPN";
    tun.index = nextInterfaceIndex(s);
    tun.interfaceGuid = newGuid();
    s.adapters.push_back(tun);
    back = parseHostState(dumpHostState(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(interfaceGuid(*findAdapter(*back, "ZelkVPN")), tun.interfaceGuid);

    removeAdapter(s, tun.index);
    Adapter next = tun;
    next.interfaceGuid = newGuid();
    ASSERT_EQ(nextInterfaceIndex(s), tun.index);
    EXPECT_NE(interfaceGuid(next), interfaceGuid(tun));
    EXPECT_EQ(next.interfaceGuid.size(), 38u);
    EXPECT_EQ(next.interfaceGuid.front(), '{');
}

TEST(Model, RemovingAnAdapterTakesItsRoutes) {
    HostState s = *sampleHost("laptop");
    s.routes.push_back({"1.2.3.4", "255.255.255.255", "10.20.0.1", 7, 1});
    s.routes.push_back({"5.6.7.8", "255.255.255.255", "192.168.1.1", 12, 1});
    removeAdapter(s, 7);
    EXPECT_EQ(findAdapterByIndex(s, 7), nullptr);
    ASSERT_EQ(s.routes.size(), 1u);
    EXPECT_EQ(s.routes[0].interfaceIndex, 12u);
}

TEST(Ipv4, ParsesOnlyDottedQuads) {
    EXPECT_EQ(parseIPv4("192.168.1.1"), 0xC0A80101u);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d", "1..2.3"}) {
        EXPECT_FALSE(parseIPv4(bad)) << bad;
    }
    EXPECT_TRUE(isValidMask(*parseIPv4("255.255.252.0")));
    EXPECT_FALSE(isValidMask(*parseIPv4("255.0.255.0")));
    EXPECT_TRUE(isIPv6Literal("fe80::1"));
    EXPECT_FALSE(isIPv6Literal("1.1.1.1"));
}

TEST(Wildcard, MatchesAsPowerShellDoes) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"ZelkVPN*", "ZelkVPN 2", true},
        {"ZelkVPN*", "zelkvpn dns block udp", true},
        {"ZelkVPN*", "My ZelkVPN", false},
        {"*VPN", "ZelkVPN", true},
        {"Zelk?PN", "ZelkVPN", true},
        {"Kat?s*", "Kat’s Wi-Fi", true},
        {"[EW]*", "Ethernet", true},
        {"[a-c]x", "Bx", true},
        {"ZelkVPN`*", "ZelkVPN*", true},
        {"ZelkVPN`*", "ZelkVPN 2", false},
        {"a``b", "a`b", true},
        {"", "", true},
        {"*", "", true},
        {"ZelkVPN DNS *", "ZelkVPN DNS Allow UDP", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
    EXPECT_TRUE(hasWildcards("a*"));
    EXPECT_FALSE(hasWildcards("a`*b"));
}

}  // namespace
}  // namespace zelk::winsim
