#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/windows/bypass_routes.h"
#include "core/tests/platform/recording_runner.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform {
namespace {

using testing::RecordingRunner;
using Args = std::vector<std::string>;

std::vector<std::string> fakeResolve(std::string_view host) {
    if (host == "server.example") return {"203.0.113.7", "203.0.113.8"};
    if (host == "again.example") return {" 203.0.113.7"};
    return {};
}

config::PrepareOptions options(std::vector<std::string> hosts, std::vector<std::string> ips) {
    config::PrepareOptions o;
    o.BypassHosts = std::move(hosts);
    o.BypassIPs = std::move(ips);
    return o;
}

constexpr const char* kRoutePrint =
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0        10.20.0.1       10.20.0.57     25\r\n";

TEST(BypassRoutes, NothingToBypassRunsNothing) {
    RecordingRunner r;
    BypassRoutes b(fakeResolve);
    ASSERT_TRUE(b.applyBypassRoutes(r, options({"unknown.example"}, {})));
    EXPECT_TRUE(r.calls.empty());
    b.removeBypassRoutes(r);
    EXPECT_TRUE(r.calls.empty());
}

TEST(BypassRoutes, AddsRecordsAndRemovesHostRoutes) {
    RecordingRunner r;
    r.reply(0, kRoutePrint);
    BypassRoutes b(fakeResolve);
    ASSERT_TRUE(b.applyBypassRoutes(r, options({"server.example", "again.example"}, {"198.51.100.4"})));
    EXPECT_EQ(b.bypassGateway(), "10.20.0.1");
    EXPECT_EQ(b.bypassIPs(), (std::vector<std::string>{"198.51.100.4", "203.0.113.7", "203.0.113.8"}));
    ASSERT_EQ(r.calls.size(), 4u);
    EXPECT_EQ(r.calls[0], (Args{"route", "print", "-4"}));
    EXPECT_EQ(r.calls[3], (Args{"route", "ADD", "203.0.113.8", "MASK", "255.255.255.255", "10.20.0.1"}));

    r.calls.clear();
    r.reply(0, "The route deletion failed: Element not found.\r\n");
    b.removeBypassRoutes(r);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0], (Args{"route", "DELETE", "198.51.100.4", "MASK", "255.255.255.255", "10.20.0.1"}));
    EXPECT_TRUE(b.bypassGateway().empty());
    EXPECT_TRUE(b.bypassIPs().empty());
}

TEST(BypassRoutes, FailuresKeepWhatTheRecordSays) {
    BypassRoutes b(fakeResolve);
    RecordingRunner noGateway;
    noGateway.reply(0, "Network Destination        Netmask          Gateway       Interface  Metric\r\n");
    const auto st = b.applyBypassRoutes(noGateway, options({}, {"198.51.100.4"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "default gateway not found");
    EXPECT_TRUE(b.bypassIPs().empty());

    RecordingRunner secondFails;
    secondFails.reply(0, kRoutePrint);
    secondFails.reply(0, " OK!\r\n");
    secondFails.reply(0, "The route addition failed: The network location cannot be reached.\r\n");
    EXPECT_FALSE(b.applyBypassRoutes(secondFails, options({"server.example"}, {"198.51.100.4"})));
    EXPECT_EQ(secondFails.calls.size(), 3u);  // the third address got no route ...
    EXPECT_EQ(b.bypassIPs().size(), 3u);      // ... but stays recorded
}

// A deletion that fails for another reason than a missing route keeps that route recorded,
// and the next removal (the next connect's or disconnect's) tries it again.
TEST(BypassRoutes, FailedDeletionIsRetriedLater) {
    RecordingRunner r;
    r.reply(0, kRoutePrint);
    BypassRoutes b(fakeResolve);
    ASSERT_TRUE(b.applyBypassRoutes(r, options({"server.example"}, {})));
    r.calls.clear();
    r.reply(0, "The route deletion failed: Access is denied.\r\n");
    b.removeBypassRoutes(r);
    ASSERT_EQ(b.leftover().size(), 1u);
    EXPECT_EQ(b.leftover()[0], (std::pair<std::string, std::string>{"203.0.113.7", "10.20.0.1"}));
    EXPECT_TRUE(b.bypassIPs().empty());

    r.calls.clear();
    r.reply(0, kRoutePrint);
    ASSERT_TRUE(b.applyBypassRoutes(r, options({}, {"198.51.100.4"})));
    b.removeBypassRoutes(r);
    EXPECT_TRUE(b.leftover().empty());
    const Args retried{"route", "DELETE", "203.0.113.7", "MASK", "255.255.255.255", "10.20.0.1"};
    EXPECT_EQ(std::count(r.calls.begin(), r.calls.end(), retried), 1);
}

// Against the simulated host the routes come and go, leaving the table as it was.
TEST(BypassRoutes, LeaveTheRouteTableAsItWas) {
    auto host = winsim::Host::inMemory(*winsim::sampleHost("laptop"));
    winsim::SimulatedCommandRunner r(host);
    const std::string before = host->run("route", {"print", "-4"})->output;
    BypassRoutes b(fakeResolve);
    ASSERT_TRUE(b.applyBypassRoutes(r, options({"server.example"}, {})));
    EXPECT_EQ(host->snapshot()->routes.size(), 2u);
    b.removeBypassRoutes(r);
    EXPECT_EQ(host->run("route", {"print", "-4"})->output, before);
}

}  // namespace
}  // namespace zelk::platform
