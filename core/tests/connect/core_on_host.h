#pragma once
// The built core in a home of its own on the simulated Windows host, as the black-box tests of a
// connection drive it: start (again), the link imported, the kill switch set, connect, and what
// the host and the journal show.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/test_support/eventually.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"
#include "winsim/packet_path.h"

namespace zelk::testing {

inline std::string ps(const std::string& script) {
    return "powershell -NoProfile -NonInteractive -Command \"" + script + "\"";
}

inline bool accepts(uint16_t port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// Of 1,000 public destinations, each probed by every protocol (TCP, UDP including DHCP's ports,
// ICMP, GRE, ESP, IPv6 in IPv4, another protocol number, and IPv6), the probes that leave outside
// the tunnel; the server of kConnectableLink is on loopback.
inline std::vector<std::string> leaks(const winsim::HostState& s, uint64_t seed = 1) {
    return winsim::leaksOutside(s, "ZelkVPN", {}, 1000, seed);
}

// Of every state the host passed through since tracing began (Host::setTracing), a description of
// the first that lets anything out outside the tunnel but to the servers given; "" when none does.
inline std::string firstLeakingState(winsim::Host& host, const std::vector<std::string>& servers) {
    const auto states = host.tracedStates();
    if (!states) return "the trace cannot be read: " + states.error().message();
    if (states->empty()) return "no state was traced";
    return winsim::firstLeakingState(*states, "ZelkVPN", servers, 200);
}

// Kills the one running bridge (the stand-in tun2socks.exe) as a crash would: the tunnel dies by
// itself. False unless exactly one bridge owns an adapter of the host.
inline bool killBridge(winsim::Host& host) {
    int bridge = 0;
    const zelk::Status read = host.transact([&](winsim::HostState&, winsim::SimState& sim) {
        if (sim.owners.size() == 1) bridge = sim.owners[0].pid;
    });
    return read.ok() && bridge > 0 && ::kill(bridge, SIGKILL) == 0;
}

// A core in its own home on the simulated host, with the link imported.
struct CoreOnHost {
    CoreHome home;
    uint16_t socksPort = freePort();
    std::unique_ptr<CoreProcess> core;
    uint16_t port = 0;
    std::shared_ptr<winsim::Host> host;
    std::string id;
    // app.json's TunName; the core's default when empty.
    std::string tunName;

    std::filesystem::path journal() const { return home.journal(); }
    std::string hostNow() const { return winsim::dumpHostState(*host->snapshot()); }

    // Starts (or starts again) the core; false when it does not come up.
    bool start() {
        core = std::make_unique<CoreProcess>(home);
        const auto listening = core->waitListening();
        if (!listening) return false;
        port = *listening;
        return true;
    }

    // The core started on the laptop sample, or on initial when given (a host in another language,
    // with other firewall profiles), with the kill switch as given.
    void setUp(bool killSwitch, const std::optional<winsim::HostState>& initial = std::nullopt) {
        json::Json app{{"LocalSocksPort", socksPort}};
        if (!tunName.empty()) app["TunName"] = tunName;
        home.writeAppJson(app);
        const winsim::HostFiles files{home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"};
        if (initial) {
            std::error_code ec;
            std::filesystem::create_directories(home.dataDir(), ec);
            ASSERT_TRUE(winsim::Host::open(files, initial));
        }
        ASSERT_TRUE(start()) << core->stderrText();
        auto opened = winsim::Host::open(files, std::nullopt);
        ASSERT_TRUE(opened) << opened.error().message();
        host = *opened;
        const HttpReply imported = httpPost(port, "/api/import", json::dumpCompact(json::Json{{"url", kConnectableLink}}));
        ASSERT_EQ(imported.status, 200u) << imported.body;
        id = (*json::parse(imported.body))["id"];
        ASSERT_EQ(httpPost(port, "/api/settings", json::dumpCompact(json::Json{{"killSwitchEnabled", killSwitch}})).status,
                  200u);
    }

    HttpReply connect() { return httpPost(port, "/api/connect", json::dumpCompact(json::Json{{"id", id}})); }

    // The journal's hold mark; false without a journal.
    bool held() const {
        auto text = fs::readFile(journal());
        if (!text) return false;
        auto j = json::parse(*text);
        return j && (*j)["held"] == true;
    }
};

}  // namespace zelk::testing
