#include <gtest/gtest.h>

#include "core/platform/windows/ifstats.h"
#include "core/tests/platform/recording_runner.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform {
namespace {

constexpr uint64_t kGiB = 1ULL << 30;

// The counters of the simulated host, as the build for this machine reads them.
class HostCounters final : public InterfaceCounters {
public:
    explicit HostCounters(std::shared_ptr<winsim::Host> h) : host_(std::move(h)) {}
    Result<IfRow> row(uint32_t index) override {
        const auto s = *host_->snapshot();
        const winsim::Adapter* a = winsim::findAdapterByIndex(s, index);
        if (a == nullptr) return Error("The system cannot find the file specified.", 2);
        return IfRow{a->name, a->inOctets, a->outOctets};
    }

private:
    std::shared_ptr<winsim::Host> host_;
};

struct Stats : ::testing::Test {
    void addTunnel(const std::string& name, uint32_t index, uint64_t in, uint64_t out) {
        ASSERT_TRUE(host->transact([&](winsim::HostState& s, winsim::SimState&) {
            winsim::Adapter a;
            a.name = name;
            a.index = index;
            a.inOctets = in;
            a.outOctets = out;
            s.adapters.push_back(a);
        }));
    }
    size_t netshRuns() {
        size_t n = 0;
        for (const auto& l : host->logLines()) n += l.rfind("netsh", 0) == 0;
        return n;
    }

    std::shared_ptr<winsim::Host> host = winsim::Host::inMemory(*winsim::sampleHost("laptop"));
    winsim::SimulatedCommandRunner runner{host};
    HostCounters counters{host};
    InterfaceStats stats{runner, counters};
};

TEST_F(Stats, CountsPastFourGiBByExactName) {
    addTunnel("ZelkVPN", 44, 5 * kGiB + 123, 6 * kGiB + 7);
    addTunnel("ZelkVPN 1", 45, 1, 1);
    const auto t = stats.InterfaceStatsByName("ZelkVPN");
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->bytesReceived, 5 * kGiB + 123);
    EXPECT_EQ(t->bytesSent, 6 * kGiB + 7);
}

TEST_F(Stats, FallsBackToThePrefix) {
    addTunnel("ZelkVPN 1", 45, 100, 200);
    const auto t = stats.InterfaceStatsByName("ZelkVPN");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytesReceived, 100u);
    const auto none = stats.InterfaceStatsByName("Other");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "interface with prefix \"Other\" not found");
}

// Polls reuse the index; an adapter made again under a new index is looked up again.
TEST_F(Stats, KeepsTheIndexWhileItStillNamesTheAdapter) {
    addTunnel("ZelkVPN", 44, 10, 20);
    ASSERT_TRUE(stats.InterfaceStatsByName("ZelkVPN"));
    ASSERT_TRUE(stats.InterfaceStatsByName("ZelkVPN"));
    EXPECT_EQ(netshRuns(), 1u);
    ASSERT_TRUE(host->transact([](winsim::HostState& s, winsim::SimState&) { winsim::removeAdapter(s, 44); }));
    addTunnel("ZelkVPN", 47, 30, 40);
    const auto t = stats.InterfaceStatsByName("ZelkVPN");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->bytesReceived, 30u);
    EXPECT_EQ(netshRuns(), 2u);
}

TEST(InterfaceStatsErrors, NamesEachFailure) {
    testing::RecordingRunner r;
    struct NoRow final : InterfaceCounters {
        Result<IfRow> row(uint32_t) override { return Error("The system cannot find the file specified.", 2); }
    } noRow;
    InterfaceStats s(r, noRow);
    const auto empty = s.InterfaceStatsByName("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "interface name is required");
    EXPECT_TRUE(r.calls.empty());

    r.reply(1, "");
    EXPECT_EQ(s.InterfaceStatsByName("ZelkVPN").error().message(), "netsh interface ipv4 show interfaces: exit status 1");
    r.reply(
        0,
        "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n 44  5  1500  connected     ZelkVPN\r\n");
    EXPECT_EQ(s.InterfaceStatsByName("ZelkVPN").error().message(),
              "GetIfEntry failed: The system cannot find the file specified.");

    r.reply(0, " 44  5  1500  connected     ZelkVPN 1\r\n");
    EXPECT_EQ(*interfaceIndexByPrefix(r, "ZelkVPN"), 44u);
}

}  // namespace
}  // namespace zelk::platform
