// cloudsim's HTTPS server under clients that hold it: connections held in the handshake or
// between requests make room for a new client at the cap, a head must end within its limit,
// and an oversized head answers 431.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "cloudsim/tls_server.h"
#include "common/test_support/eventually.h"

namespace zelk::cloudsim {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class TlsServerTest : public ::testing::Test {
protected:
    void start(ServerLimits limits) {
        server_ = std::make_unique<TlsServer>(io_, limits);
        ASSERT_TRUE(server_->listen(ZELK_DEV_CERT_FILE, ZELK_DEV_KEY_FILE, 0));
        server_->start([](const Request& r) { return Response::text(200, "pong " + r.path); });
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        asio::post(io_, [this] { server_->stop(); });
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    // Waits until done holds, read on the server's thread.
    template <class F>
    bool eventually(F done) {
        return test::eventually([&] {
            std::promise<bool> p;
            asio::post(io_, [&] { p.set_value(done()); });
            return p.get_future().get();
        });
    }

    asio::io_context io_;
    std::unique_ptr<TlsServer> server_;
    std::thread thread_;
};

// A TLS client trusting the development CA.
struct TlsClient {
    explicit TlsClient(uint16_t port) : tls(ssl::context::tls_client), stream(ioc, tls) {
        tls.load_verify_file(ZELK_DEV_CA_FILE);
        stream.set_verify_mode(ssl::verify_peer);
        stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        SSL_set_tlsext_host_name(stream.native_handle(), "localhost");
        stream.handshake(ssl::stream_base::client);
    }
    void send(const std::string& text) { asio::write(stream, asio::buffer(text)); }
    // Everything until the server ends the connection.
    std::string reply() {
        std::string out;
        boost::system::error_code ec;
        asio::read(stream, asio::dynamic_buffer(out), ec);
        return out;
    }
    asio::io_context ioc;
    ssl::context tls;
    ssl::stream<tcp::socket> stream;
};

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra + "\r\n";
}

TEST_F(TlsServerTest, HeldConnectionsAtTheCapMakeRoom) {
    ServerLimits limits;
    limits.maxConnections = 3;
    limits.headTimeout = std::chrono::seconds(60);
    start(limits);
    // Plain TCP connections that never start their handshake.
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (size_t k = 0; k < limits.maxConnections; ++k) {
        held.push_back(std::make_unique<tcp::socket>(ioc));
        held.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
        ASSERT_TRUE(eventually([&] { return server_->waitingConnections() == k + 1; }));
    }
    TlsClient client(server_->port());
    client.send(get("/one"));
    EXPECT_NE(client.reply().find("pong /one"), std::string::npos);
    // The first held connection went to make room; it reads the end of the stream.
    std::string rest;
    boost::system::error_code ec;
    asio::read(*held.front(), asio::dynamic_buffer(rest), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(TlsServerTest, HeadLimits) {
    ServerLimits limits;
    limits.headTimeout = std::chrono::milliseconds(1500);
    limits.maxHeadBytes = 2048;
    start(limits);
    {
        // A header line every 50 ms: the head never ends, and the server hangs up unanswered.
        TlsClient slow(server_->port());
        slow.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n");
        bool ended = false;
        for (int k = 0; k < 600 && !ended; ++k) {
            boost::system::error_code ec;
            asio::write(slow.stream, asio::buffer(std::string("X-Slow: 1\r\n")), ec);
            ended = bool(ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(ended);
        EXPECT_EQ(slow.reply(), "");
    }
    TlsClient big(server_->port());
    big.send(get("/big", "X-Big: " + std::string(3000, 'b') + "\r\n"));
    const std::string reply = big.reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply;
    TlsClient fine(server_->port());
    fine.send(get("/fine"));
    EXPECT_NE(fine.reply().find("pong /fine"), std::string::npos);
}

}  // namespace
}  // namespace zelk::cloudsim
