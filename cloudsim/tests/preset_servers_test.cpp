// The preset servers cloudsim plays: where the build's list puts them, a connection accepted and
// closed on every address of the host, and a port another program holds reported, not fatal.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "cloudsim/preset_servers.h"

namespace zelk::cloudsim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A loopback port nobody listens on now.
uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

TEST(PresetServers, TheBuildsListNamesWhereTheyAre) {
    const auto endpoints = builtInPresetEndpoints();
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].host, ZELK_PRESET_HOST);
    EXPECT_EQ(endpoints[0].port, ZELK_PRESET_HOST_PORT);
    EXPECT_EQ(endpoints[1].host, ZELK_PRESET_ADDRESS);
    EXPECT_EQ(endpoints[1].port, ZELK_PRESET_ADDRESS_PORT);
}

TEST(PresetServers, AcceptAndCloseAsAServerThatIsUp) {
    asio::io_context io;
    PresetServers servers(io);
    const uint16_t port = freePort();
    const std::string said = servers.listen({"localhost", port});
    EXPECT_EQ(said.rfind("preset server localhost:" + std::to_string(port) + " answers on ", 0), 0u) << said;
    EXPECT_NE(said.find("127.0.0.1"), std::string::npos) << said;

    // The one the port belongs to now is reported; nothing else happens.
    asio::io_context other;
    tcp::acceptor holder(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t taken = holder.local_endpoint().port();
    const std::string refused = servers.listen({"127.0.0.1", taken});
    EXPECT_EQ(refused.rfind("preset server 127.0.0.1:" + std::to_string(taken) + ": cannot listen; 127.0.0.1: bind: ", 0),
              0u)
        << refused;
    EXPECT_NE(refused.find("; its pings fail"), std::string::npos) << refused;

    std::thread serving([&] { io.run(); });
    for (int k = 0; k < 3; ++k) {
        asio::io_context client;
        tcp::socket socket(client);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        ASSERT_FALSE(ec) << ec.message();
        // Closed by the server: the read ends without a byte.
        char byte = 0;
        asio::read(socket, asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    asio::post(io, [&] { servers.stop(); });
    serving.join();
}

}  // namespace
}  // namespace zelk::cloudsim
