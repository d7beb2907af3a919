// The built core on the simulated Windows host, from the outside: import a share link, connect,
// read the state and the statistics, disconnect, and find the host as it was.

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/base/strings.h"
#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
using json::Json;

uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool accepts(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(CoreConnect, ImportConnectReadDisconnect) {
    CoreHome home;
    const uint16_t socksPort = freePort();
    home.writeAppJson(Json{{"LocalSocksPort", socksPort}});
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();

    // The core keeps its simulated host in the data folder.
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    std::shared_ptr<winsim::Host> host = *opened;
    const std::string before = winsim::dumpHostState(*host->snapshot());
    const size_t commandsBefore = host->logLines().size();

    const std::string link =
        "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality&pbk=" +
        std::string(43, 'A') + "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome&flow=xtls-rprx-vision#Test";
    const HttpReply imported = httpPost(*port, "/api/import", json::dumpCompact(Json{{"url", link}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = (*json::parse(imported.body))["id"];

    const HttpReply connected = httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}}));
    ASSERT_EQ(connected.status, 200u) << connected.body << core.stderrText();
    EXPECT_EQ(connected.body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"connected\"}\n");
    EXPECT_TRUE(accepts(socksPort));
    EXPECT_TRUE(std::filesystem::exists(home.dataDir() / "xray.json"));

    // The command lines of the connect, in order; the adapter may take a lookup or two to show.
    std::vector<std::string> lines = host->logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(commandsBefore));
    const std::string lookup = "netsh interface ipv4 show interfaces";
    while (lines.size() > 2 && lines[1] == lookup && lines[2] == lookup) lines.erase(lines.begin() + 1);
    const winsim::HostState during = *host->snapshot();
    const winsim::Adapter* tun = winsim::findAdapter(during, "ZelkVPN");
    ASSERT_NE(tun, nullptr);
    const std::string idx = std::to_string(tun->index);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "powershell -NoProfile -NonInteractive -Command \"Get-NetAdapter -IncludeHidden | Where-Object "
                         "{$_.Name -like 'ZelkVPN*'} | Select-Object Name,Status | ConvertTo-Json\"",
                         lookup,
                         "route print -4",
                         "route ADD 127.0.0.1 MASK 255.255.255.255 10.20.0.1",
                         "netsh interface ip set address name=ZelkVPN static 172.19.0.1 255.255.255.0",
                         "powershell -NoProfile -NonInteractive -Command \"Set-NetIPInterface -InterfaceAlias 'ZelkVPN' "
                         "-NlMtuBytes 1500 -ErrorAction Stop\"",
                         lookup,
                         "route ADD 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
                         "route ADD 128.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + idx,
                     }));

    // The statistics are the adapter's counters, past 4 GiB.
    ASSERT_TRUE(host->transact([](winsim::HostState& h, winsim::SimState&) {
        winsim::Adapter* a = winsim::findAdapter(h, "ZelkVPN");
        a->inOctets = 5ull << 30;
        a->outOctets = 123456;
    }));
    const Json stats = *json::parse(httpGet(*port, "/api/stats").body);
    EXPECT_EQ(stats["bytes_received"], 5ull << 30);
    EXPECT_EQ(stats["bytes_sent"], 123456);
    EXPECT_GE(stats["connection_time"].get<int64_t>(), 0);

    const size_t commandsConnected = host->logLines().size();
    const HttpReply disconnected = httpPost(*port, "/api/disconnect", "");
    EXPECT_EQ(disconnected.status, 200u) << disconnected.body;
    EXPECT_EQ(disconnected.body, "{\"status\":\"disconnected\"}\n");
    lines = host->logLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(commandsConnected));
    EXPECT_EQ(lines, (std::vector<std::string>{"route DELETE 127.0.0.1 MASK 255.255.255.255 10.20.0.1", lookup,
                                               "netsh interface ip set address name=ZelkVPN dhcp"}));

    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
    EXPECT_EQ(httpGet(*port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_EQ(httpGet(*port, "/api/stats").body, "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0}\n");
    EXPECT_FALSE(std::filesystem::exists(home.dataDir() / "xray.json"));
    EXPECT_FALSE(accepts(socksPort));

    // The same connection can be made again.
    EXPECT_EQ(httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}})).body, "{\"status\":\"connected\"}\n");
    EXPECT_EQ(httpPost(*port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(winsim::dumpHostState(*host->snapshot()), before);
}

}  // namespace
}  // namespace zelk::testing
