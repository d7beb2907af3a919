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

// One of the sample hosts in memory; a route command may be made to fail as route.exe fails:
// exit code 0, a message, nothing changed.
struct Sim {
    explicit Sim(const char* language = "en-US") {
        winsim::HostState s = *winsim::sampleHost("laptop");
        s.language = language;
        host = winsim::Host::inMemory(s);
        runner = std::make_unique<winsim::SimulatedCommandRunner>(host);
    }
    void failRoute(const std::string& shape, const std::string& match, int nth) {
        winsim::Fault f;
        f.shape = shape;
        f.match = match;
        f.nth = nth;
        f.exitCode = 0;
        f.output = "The route addition failed: The network location cannot be reached.\r\n\r\n";
        ASSERT_TRUE(host->setFaults({f}));
    }
    std::vector<std::string> routes() {
        std::vector<std::string> out;
        const winsim::HostState now = *host->snapshot();
        for (const auto& r : now.routes) out.push_back(r.destination + " via " + r.gateway);
        return out;
    }

    std::shared_ptr<winsim::Host> host;
    std::unique_ptr<winsim::SimulatedCommandRunner> runner;
};

TEST(BypassRoutes, AddsRecordsAndRemovesHostRoutes) {
    for (const char* language : {"en-US", "de-DE"}) {
        SCOPED_TRACE(language);
        Sim sim(language);
        BypassRoutes b(fakeResolve);
        ASSERT_TRUE(b.applyBypassRoutes(*sim.runner, options({"server.example", "again.example"}, {"198.51.100.4"})));
        EXPECT_EQ(b.bypassGateway(), "10.20.0.1");
        EXPECT_EQ(b.bypassIPs(), (std::vector<std::string>{"198.51.100.4", "203.0.113.7", "203.0.113.8"}));
        EXPECT_EQ(sim.routes(), (std::vector<std::string>{"198.51.100.4 via 10.20.0.1", "203.0.113.7 via 10.20.0.1",
                                                          "203.0.113.8 via 10.20.0.1"}));
        const auto lines = sim.host->logLines();
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], "route print -4");
        EXPECT_EQ(lines[5], "route ADD 203.0.113.8 MASK 255.255.255.255 10.20.0.1");

        // A route someone else deleted meanwhile counts as deleted.
        ASSERT_TRUE(sim.host->transact([](winsim::HostState& h, winsim::SimState&) { h.routes.erase(h.routes.begin()); }));
        b.removeBypassRoutes(*sim.runner);
        EXPECT_TRUE(sim.routes().empty());
        EXPECT_TRUE(b.bypassGateway().empty());
        EXPECT_TRUE(b.bypassIPs().empty());
        EXPECT_TRUE(b.leftover().empty());
    }
}

TEST(BypassRoutes, FailuresKeepWhatTheRecordSays) {
    BypassRoutes b(fakeResolve);
    RecordingRunner noGateway;
    noGateway.reply(0, "Network Destination        Netmask          Gateway       Interface  Metric\r\n");
    const auto st = b.applyBypassRoutes(noGateway, options({}, {"198.51.100.4"}));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "default gateway not found");
    EXPECT_TRUE(b.bypassIPs().empty());

    Sim sim;
    sim.failRoute("route add", "203.0.113.7", 1);
    EXPECT_FALSE(b.applyBypassRoutes(*sim.runner, options({"server.example"}, {"198.51.100.4"})));
    EXPECT_EQ(sim.routes(), std::vector<std::string>{"198.51.100.4 via 10.20.0.1"});  // the third got no route ...
    EXPECT_EQ(b.bypassIPs().size(), 3u);                                              // ... but stays recorded
}

// A deletion the route table does not show done keeps that route recorded, and the next removal
// (the next connect's or disconnect's) tries it again.
TEST(BypassRoutes, FailedDeletionIsRetriedLater) {
    Sim sim;
    BypassRoutes b(fakeResolve);
    ASSERT_TRUE(b.applyBypassRoutes(*sim.runner, options({"server.example"}, {})));
    sim.failRoute("route delete", "203.0.113.7", 1);
    b.removeBypassRoutes(*sim.runner);
    ASSERT_EQ(b.leftover().size(), 1u);
    EXPECT_EQ(b.leftover()[0], (std::pair<std::string, std::string>{"203.0.113.7", "10.20.0.1"}));
    EXPECT_TRUE(b.bypassIPs().empty());
    EXPECT_EQ(sim.routes(), std::vector<std::string>{"203.0.113.7 via 10.20.0.1"});

    ASSERT_TRUE(b.applyBypassRoutes(*sim.runner, options({}, {"198.51.100.4"})));
    b.removeBypassRoutes(*sim.runner);
    EXPECT_TRUE(b.leftover().empty());
    EXPECT_TRUE(sim.routes().empty());
    const auto lines = sim.host->logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "route DELETE 203.0.113.7 MASK 255.255.255.255 10.20.0.1"), 2);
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
