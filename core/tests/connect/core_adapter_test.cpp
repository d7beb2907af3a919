// The built core and the TUN adapters on the simulated Windows host: the core removes or
// configures only the adapter its own bridge made, known by the identity it journaled when the
// adapter appeared (interface GUID and device instance id), never an adapter found by its name.

#include <filesystem>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/test_support/eventually.h"
#include "core/tests/connect/core_on_host.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"

namespace zelk::testing {
namespace {

using json::Json;
using test::eventually;

bool logged(const CoreProcess& core, const std::string& text) { return core.stderrText().find(text) != std::string::npos; }

// The refusal of a connect whose TUN name another adapter holds.
std::string nameInUse(const std::string& tunName, const std::string& holder) {
    return "the TUN adapter name \"" + tunName + "\" is in use by the adapter \"" + holder +
           "\", which this core did not make; it is left alone (choose another TunName, or remove that adapter if it "
           "is a leftover)";
}

// The core on the simulated host (the reachable link imported) with the TUN name given, and the
// adapters there.
struct AdapterHost : CoreOnHost {
    void setUp(const std::string& name, bool killSwitch) {
        tunName = name;
        CoreOnHost::setUp(killSwitch);
    }

    std::optional<winsim::Adapter> adapter(const std::string& name) const {
        const winsim::HostState s = *host->snapshot();
        const winsim::Adapter* a = winsim::findAdapter(s, name);
        return a ? std::optional<winsim::Adapter>(*a) : std::nullopt;
    }
    // The host without the adapter of that name, as compared with the host before it came.
    std::string hostWithout(const std::string& name) const {
        winsim::HostState s = *host->snapshot();
        if (const winsim::Adapter* a = winsim::findAdapter(s, name)) winsim::removeAdapter(s, a->index);
        return winsim::dumpHostState(s);
    }

    // A Wintun adapter that is not this core's bridge's: another product's tunnel, or one an
    // older version of the core left behind.
    winsim::Adapter plantTunnel(const std::string& name) {
        winsim::Adapter a;
        a.name = name;
        a.description = "Wintun Userspace Tunnel";
        a.status = "Up";
        a.metric = 5;
        a.interfaceGuid = winsim::newGuid();
        a.pnpDeviceId = "SWD\\Wintun\\" + a.interfaceGuid;
        EXPECT_TRUE(host->transact([&](winsim::HostState& h, winsim::SimState&) {
            a.index = winsim::nextInterfaceIndex(h);
            h.adapters.push_back(a);
        }));
        return a;
    }

    // Bridges from now on leave their adapter behind when they end, however they end (a Wintun
    // device that outlives its process).
    void bridgesKeepTheirAdapter() {
        winsim::Fault keeps;
        keeps.shape = "tun2socks";
        keeps.params = {{"keepAdapter", true}};
        ASSERT_TRUE(host->setFaults({keeps}));
    }

    bool bridgeRegistered() {
        bool any = false;
        EXPECT_TRUE(host->transact([&](winsim::HostState&, winsim::SimState& sim) { any = !sim.owners.empty(); }));
        return any;
    }
};

// An adapter holding the TUN name that the core did not record as its own: another product's
// Wintun adapter whose name differs only in case (the same name on Windows), one an older version
// left with no journal, and one an older version's journal names without an identity. The start
// and the connect leave it alone: the connect is refused, naming it, and changes nothing on the
// host (no route, DNS server, firewall rule or adapter), starts no bridge and leaves no journal.
TEST(CoreAdapters, AnAdapterOfTheNameTheCoreDidNotMakeIsLeftAlone) {
    const struct {
        const char* what;
        std::string tunName;
        std::string holder;
        std::optional<std::string> journal;  // an older version's, written before the start
    } cases[] = {
        {"another product's tunnel", "corpvpn", "CorpVPN", std::nullopt},
        {"a leftover without a journal", "ZelkVPN", "ZelkVPN", std::nullopt},
        {"a leftover an older journal names", "ZelkVPN", "ZelkVPN",
         R"({"version":1,"held":false,"killSwitchArmed":false,)"
         R"("tun":{"name":"ZelkVPN","configured":true,"routeGateway":"172.19.0.1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterHost h;
        ASSERT_NO_FATAL_FAILURE(h.setUp(c.tunName, false));
        h.core->stop();
        const winsim::Adapter planted = h.plantTunnel(c.holder);
        if (c.journal) {
            ASSERT_TRUE(fs::writeFileAtomic(h.home.journal(), *c.journal, 0600));
        }
        const std::string before = h.hostNow();

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        if (c.journal) {
            EXPECT_TRUE(logged(*h.core,
                               "tun: the TUN adapter \"ZelkVPN\" was recorded without its identity; no adapter "
                               "is removed for it"))
                << h.core->stderrText();
            EXPECT_FALSE(std::filesystem::exists(h.home.journal()));
        }
        EXPECT_EQ(h.hostNow(), before);

        const HttpReply refused = h.connect();
        EXPECT_EQ(refused.status, 400u);
        const auto body = json::parse(refused.body);
        ASSERT_TRUE(body) << refused.body;
        EXPECT_EQ((*body)["error"], nameInUse(c.tunName, c.holder));
        EXPECT_EQ(httpGet(h.port, "/api/status").body, "{\"state\":\"failed\"}\n");
        EXPECT_EQ(h.hostNow(), before);
        ASSERT_TRUE(h.adapter(c.holder));
        EXPECT_EQ(h.adapter(c.holder)->interfaceGuid, planted.interfaceGuid);
        EXPECT_FALSE(std::filesystem::exists(h.home.journal()));
        EXPECT_FALSE(h.bridgeRegistered());
        EXPECT_FALSE(logged(*h.core, "the bridge's adapter is")) << h.core->stderrText();
        EXPECT_FALSE(accepts(h.socksPort));
    }
}

// A core killed while connected leaves its bridge's adapter (a Wintun device that outlives its
// bridge) and its journal, which names the adapter by its identity. The next start takes down
// exactly that adapter, whatever it is called by then, and leaves alone an adapter that holds the
// name meanwhile (the connect after it is refused); with the kill switch on it holds the adapter
// with the rest until the user's disconnect. An adapter that outlives a bridge the user
// disconnects is removed at once.
TEST(CoreAdapters, TheBridgesAdapterIsTakenDownByItsJournaledIdentity) {
    const struct {
        const char* what;
        bool killSwitch;
        bool nameTakenMeanwhile;  // the leftover renamed, another product's adapter under the name
    } cases[] = {
        {"kill switch off", false, false},
        {"kill switch off, the name taken meanwhile", false, true},
        {"kill switch on, the name taken meanwhile", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterHost h;
        ASSERT_NO_FATAL_FAILURE(h.setUp("ZelkVPN", c.killSwitch));
        ASSERT_NO_FATAL_FAILURE(h.bridgesKeepTheirAdapter());
        const std::string before = h.hostNow();
        ASSERT_EQ(h.connect().status, 200u) << h.core->stderrText();
        ASSERT_TRUE(eventually([&] { return logged(*h.core, "tun: protection done"); })) << h.core->stderrText();
        const winsim::Adapter ours = *h.adapter("ZelkVPN");
        const Json journal = *json::parse(*fs::readFile(h.home.journal()));
        EXPECT_EQ(journal["tun"]["interfaceGuid"], ours.interfaceGuid);
        EXPECT_EQ(journal["tun"]["pnpDeviceId"], ours.pnpDeviceId);

        h.core->kill();
        ASSERT_TRUE(eventually([&] { return !accepts(h.socksPort); }));
        ASSERT_TRUE(h.adapter("ZelkVPN"));
        EXPECT_EQ(h.adapter("ZelkVPN")->interfaceGuid, ours.interfaceGuid);
        std::string ourName = "ZelkVPN";
        std::optional<winsim::Adapter> foreign;
        if (c.nameTakenMeanwhile) {
            ourName = "Old tunnel";
            ASSERT_TRUE(h.host->transact(
                [&](winsim::HostState& s, winsim::SimState&) { winsim::findAdapter(s, "ZelkVPN")->name = ourName; }));
            foreign = h.plantTunnel("zelkvpn");
        }

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        if (c.killSwitch) {
            EXPECT_TRUE(logged(*h.core, "tun: the core ended while connected with the kill switch on; it holds the network"))
                << h.core->stderrText();
            ASSERT_TRUE(h.adapter(ourName));
            EXPECT_EQ(h.adapter(ourName)->interfaceGuid, ours.interfaceGuid);
            EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
        }
        EXPECT_TRUE(logged(*h.core, "tun: removed the adapter \"" + ourName + "\" (" + ours.interfaceGuid +
                                        "), which its bridge left"))
            << h.core->stderrText();
        EXPECT_FALSE(h.adapter(ourName));
        EXPECT_FALSE(std::filesystem::exists(h.home.journal()));
        if (!foreign) {
            EXPECT_EQ(h.hostNow(), before);
            // Connected again, the adapter that outlives the bridge goes with the disconnect.
            ASSERT_EQ(h.connect().status, 200u) << h.core->stderrText();
            ASSERT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
            EXPECT_EQ(h.hostNow(), before);
            EXPECT_FALSE(std::filesystem::exists(h.home.journal()));
            continue;
        }
        EXPECT_EQ(h.hostWithout("zelkvpn"), before);
        ASSERT_TRUE(h.adapter("zelkvpn"));
        EXPECT_EQ(winsim::dumpHostState(winsim::HostState{{*h.adapter("zelkvpn")}, {}, {}, {}}),
                  winsim::dumpHostState(winsim::HostState{{*foreign}, {}, {}, {}}));
        const std::string withForeign = h.hostNow();
        const HttpReply refused = h.connect();
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ((*json::parse(refused.body))["error"], nameInUse("ZelkVPN", "zelkvpn"));
        EXPECT_EQ(h.hostNow(), withForeign);
    }
}

}  // namespace
}  // namespace zelk::testing
