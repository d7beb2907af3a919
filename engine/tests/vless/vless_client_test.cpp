// VlessClient against real servers: Debian's v2ray 4.34 (plain VLESS, and VLESS over its Go
// TLS 1.3 with the test build's pinned certificate), its freedom outbound redirected to a local
// echo server; and the REALITY test peer in VLESS mode.

#include "engine/src/vless/vless_client.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "common/encoding/encoding.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/src/vless/console_observer.h"
#include "engine/tests/reality/peer_fixture.h"

namespace zelk::engine::vless {
namespace {

using testing::run_coroutine;
namespace t = zelk::engine::testing;

// The same text goes into the client's Uuid and into the server's client list, so both sides share
// one id. Its pieces are also searched for in console output.
const char* kUuidText = "5783a3e7-e373-51cd-8642-c83782b807c5";

Uuid test_uuid() { return *parse_uuid(kUuidText); }

// An IPv4-shaped packet of the given total length: the framer cuts the stream by that field.
Bytes ip_packet(size_t length, uint8_t fill) {
    Bytes p(length, fill);
    p[0] = 0x45;
    // Bytes 2 and 3 hold the total length big-endian, so 65535 is the largest length this can
    // describe; 1500 is written as 05 dc.
    p[2] = static_cast<uint8_t>(length >> 8);
    p[3] = static_cast<uint8_t>(length);
    return p;
}

// Echoes every connection on 127.0.0.1:port, on a thread of its own.
class EchoServer {
public:
    // Binding port 0 lets the system choose a free port. It is read back into port before the
    // thread starts, so callers can use it as soon as construction returns.
    EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor_.local_endpoint().port();
        // The accept loop is queued before the thread calls run, so run has work waiting and does
        // not return at once.
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EchoServer() {
        // stop makes run return while accepts and echoes are still pending, so join does not wait
        // for clients to disconnect.
        io_.stop();
        thread_.join();
    }
    uint16_t port = 0;

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(reality::kAsTuple);
            // Any accept error ends the loop, including the one caused by cancellation.
            if (ec) co_return;
            asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
        }
    }
    // Each connection writes back exactly the n bytes of each read before reading again, so byte
    // order is kept, though read boundaries are not.
    static asio::awaitable<void> echo(tcp::socket socket) {
        std::vector<uint8_t> buf(65536);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), reality::kAsTuple);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), reality::kAsTuple);
            if (wec) co_return;
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string v2ray_server_config(uint16_t port, uint16_t echo_port, const std::string& stream_settings) {
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuidText +
           R"("}],"decryption":"none"},"streamSettings":)" + stream_settings +
           R"(}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(echo_port) +
           R"("}}]})";
}

// TLS stream settings that point at cert.pem and key.pem inside dir.
std::string tls_settings(const std::filesystem::path& dir) {
    return R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
           (dir / "cert.pem").string() + R"(","keyFile":")" + (dir / "key.pem").string() + R"("}]}})";
}

VlessConfig vless_config(uint16_t port) {
    VlessConfig c;
    c.address = "127.0.0.1";
    c.port = port;
    c.uuid = test_uuid();
    c.flow = "xtls-rprx-vision";  // kept, never sent
    return c;
}

// A failed create is recorded as a test failure and gives nullptr.
std::shared_ptr<VlessClient> make_client(asio::any_io_executor ex, VlessConfig config,
                                         std::optional<RealityConfig> reality = std::nullopt) {
    auto client = VlessClient::create(std::move(ex), std::move(config), std::move(reality), std::make_shared<Logger>(),
                                      console_connect_observer());
    EXPECT_TRUE(client.ok());
    return client.ok() ? *client : nullptr;
}

// Connects, sends packets of several sizes and gives back what came back, packet by packet.
asio::awaitable<std::string> round_trip(VlessConfig config, std::optional<RealityConfig> reality) {
    auto client = make_client(co_await asio::this_coro::executor, std::move(config), std::move(reality));
    if (auto st = co_await client->connect(); !st) co_return "connect: " + st.error().message();
    // Sizes range from the smallest IPv4 header (20) through 1500 up to the largest length the
    // 16-bit field can hold (65535).
    const std::vector<Bytes> packets = {ip_packet(20, 1), ip_packet(1500, 2), ip_packet(65535, 3), ip_packet(40, 4)};
    // All four packets go out before any is read back. The echo returns them in order, so the nth
    // receive must equal the nth packet.
    for (const auto& p : packets) {
        if (auto st = co_await client->send(p); !st) co_return "send: " + st.error().message();
    }
    for (const auto& p : packets) {
        auto got = co_await client->receive();
        if (!got) co_return "receive: " + got.error().message();
        if (*got != p)
            co_return "packet of " + std::to_string(p.size()) + " bytes came back as " + std::to_string(got->size());
    }
    co_await client->disconnect();
    co_return "ok";
}

// The same with bursts: a burst larger than the send queue, with two packets in it that the
// client refuses; the rest go out in order and come back whole, however the reads cut them.
asio::awaitable<std::string> batch_round_trip(VlessConfig config, std::optional<RealityConfig> reality) {
    auto client = make_client(co_await asio::this_coro::executor, std::move(config), std::move(reality));
    if (auto st = co_await client->connect(); !st) co_return "connect: " + st.error().message();
    // The empty packet and the 65536-byte buffer, at indexes 1 and 3, are the two the client
    // refuses: one is empty and the other is over 65535 bytes.
    std::vector<Bytes> burst = {ip_packet(20, 1), Bytes{}, ip_packet(1500, 2), Bytes(65536, 0x45)};
    for (uint8_t i = 0; i < 100; ++i) burst.push_back(ip_packet(1400, i));
    // The accepted packets total 20 + 1500 + 100 × 1400 + 65535 = 207,055 bytes.
    burst.push_back(ip_packet(65535, 3));
    const std::vector<std::span<const uint8_t>> views(burst.begin(), burst.end());
    std::vector<std::string> refused;
    std::vector<Bytes> expected;
    for (size_t at = 0; at < views.size();) {
        // send_batch reports how many leading packets it took and, if it stopped on a bad one,
        // that packet's error. The taken packets join expected in order, and ++at steps past the
        // refused one so the next call starts after it.
        auto sent = co_await client->send_batch(std::span(views).subspan(at));
        expected.insert(expected.end(), burst.begin() + static_cast<long>(at),
                        burst.begin() + static_cast<long>(at + sent.taken));
        at += sent.taken;
        if (sent.error) {
            refused.push_back(sent.error->message());
            ++at;
        }
    }
    // Each refusal must come exactly once and in burst order, which shows that a bad packet
    // neither stops nor reorders the packets around it.
    if (refused !=
        std::vector<std::string>{"Invalid packet: Empty packet", "Invalid packet: Packet too large: 65536 bytes"}) {
        co_return "refused: " + std::to_string(refused.size());
    }
    size_t back = 0;
    // A receive_batch may hold any number of packets, since reads cut the stream anywhere. back
    // counts across calls, and a packet beyond the expected list counts as changed.
    while (back < expected.size()) {
        auto got = co_await client->receive_batch();
        if (!got) co_return "receive: " + got.error().message();
        for (const auto packet : *got) {
            if (back == expected.size() ||
                !std::equal(packet.begin(), packet.end(), expected[back].begin(), expected[back].end())) {
                co_return "packet " + std::to_string(back) + " came back changed";
            }
            ++back;
        }
    }
    co_await client->disconnect();
    co_return "ok";
}

// Starts one server on a free loopback port and waits until it listens. If it never does, the
// constructor throws with the process output, so the failure shows why.
struct V2rayServer {
    V2rayServer(const t::TempDir& dir, uint16_t echo_port, const std::string& stream) {
        port = t::free_loopback_port();
        process = t::start_v2ray(dir.path(), "server-" + std::to_string(port) + ".json",
                                 v2ray_server_config(port, echo_port, stream));
        if (!t::wait_for_listener(port)) throw std::runtime_error("v2ray did not start: " + process->output());
    }
    uint16_t port = 0;
    std::unique_ptr<t::PeerProcess> process;
};

TEST(VlessClientV2ray, PlainAndTlsRoundTrips) {
    t::TempDir dir;
    EchoServer echo;
    // The certificate files go into dir before the TLS server starts, because its settings name
    // them. The returned pin is installed only around the TLS runs.
    const auto pin = t::make_test_certificate(dir.path());
    V2rayServer plain(dir, echo.port, R"({"network":"tcp"})");
    V2rayServer tls(dir, echo.port, tls_settings(dir.path()));

    EXPECT_EQ(run_coroutine<std::string>([&] { return round_trip(vless_config(plain.port), std::nullopt); }), "ok");
    EXPECT_EQ(run_coroutine<std::string>([&] { return batch_round_trip(vless_config(plain.port), std::nullopt); }), "ok");

    reality::set_test_certificate_pin(pin);
    // The TLS server is reached with a REALITY configuration built from a fresh ServerKeys public
    // key and an empty second argument, together with the pinned test certificate.
    auto reality_settings = t::reality_config(t::ServerKeys().public_base64, "");
    EXPECT_EQ(run_coroutine<std::string>([&] { return round_trip(vless_config(tls.port), reality_settings); }), "ok");
    EXPECT_EQ(run_coroutine<std::string>([&] { return batch_round_trip(vless_config(tls.port), reality_settings); }), "ok");
    // EXPECT_EQ does not leave the test on failure, so this reset is always reached and later
    // tests do not inherit the pin.
    reality::set_test_certificate_pin(std::nullopt);
}

// A receive that waits for the server does not hold up a send, and disconnect ends it.
asio::awaitable<std::string> separate_paths(uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto client = make_client(ex, vless_config(port));
    if (auto st = co_await client->connect(); !st) co_return "connect: " + st.error().message();
    std::optional<VpnResult<Bytes>> first, second;
    // first is written by a detached coroutine on the same executor, so it changes only while this
    // coroutine is suspended.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { first.emplace(co_await client->receive()); }, asio::detached);
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(reality::kAsTuple);
    // After 100 ms with nothing sent, the receive must still be waiting; a result here would mean
    // it returned without data.
    if (first) co_return "receive returned before anything was sent";
    const Bytes packet = ip_packet(100, 9);
    if (auto st = co_await client->send(packet); !st) co_return "send: " + st.error().message();
    pause.expires_after(std::chrono::seconds(5));
    // Polls every 10 ms until the echo completes the receive started above. The send returning at
    // all shows that it did not wait on that receive.
    while (!first) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(reality::kAsTuple);
    }
    // The outer optional is set; the inner result must hold no error and a value equal to the sent
    // packet byte for byte.
    if (!*first || **first != packet) co_return "echo did not arrive";

    // A second receive is left waiting with nothing sent, and disconnect is timed from after a 100
    // ms pause that gives the receive time to start.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { second.emplace(co_await client->receive()); }, asio::detached);
    pause.expires_after(std::chrono::milliseconds(100));
    co_await pause.async_wait(reality::kAsTuple);
    const auto started = std::chrono::steady_clock::now();
    co_await client->disconnect();
    while (!second) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(reality::kAsTuple);
    }
    // The echo never sends anything for this receive, so taking more than 10 s means disconnect
    // waited for the read instead of ending it.
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) co_return "disconnect waited for the read";
    // The ended receive must come back as an error, never as data.
    if (second->ok()) co_return "receive after disconnect gave data";
    if (client->state() != ConnectionState::Closed) co_return "not closed";
    co_return "ok";
}

TEST(VlessClientV2ray, PendingReceiveBlocksNeitherSendNorDisconnect) {
    t::TempDir dir;
    EchoServer echo;
    V2rayServer plain(dir, echo.port, R"({"network":"tcp"})");
    EXPECT_EQ(run_coroutine<std::string>([&] { return separate_paths(plain.port); }), "ok");
}

// Through REALITY: the peer sees the configured user id; a server that fails the REALITY checks
// never receives it (0 application bytes).
TEST(VlessClientReality, UserIdOnlyToAProvenServer) {
    // keys is the pair the peer holds; other is a second pair whose public key the failing client
    // is given.
    const t::ServerKeys keys, other;
    {
        t::RealityPeer peer(keys, "a1", {"--vless", "--ticket"});
        ::testing::internal::CaptureStdout();
        const auto outcome = run_coroutine<std::string>(
            [&] { return round_trip(vless_config(peer.port), t::reality_config(keys.public_base64, "a1")); });
        const std::string console = ::testing::internal::GetCapturedStdout();
        // The peer counts 38 + 20 + 1500 + 65535 + 40 = 67,133 application bytes and reports the
        // user id it read.
        EXPECT_EQ(outcome, "ok");
        // The console shows the header's structure but no byte of the user id, in any form.
        EXPECT_NE(console.find("VLESS HANDSHAKE COMPLETE"), std::string::npos);
        // The id is searched for both as joined hex and as spaced hex-dump bytes, from both its
        // start and its end.
        for (const char* part : {"5783a3e7", "c83782b807c5", "57 83 a3", "b8 07 c5"}) {
            EXPECT_EQ(console.find(part), std::string::npos) << part;
        }
        // The 38-byte request header (23 + "www.example.com") and the four packets.
        EXPECT_EQ(peer.result(), "auth=ok app_bytes=" + std::to_string(38 + 20 + 1500 + 65535 + 40) +
                                     " uuid=" + encoding::hexEncode(test_uuid()));
    }
    {
        // The client trusts other's public key while the peer holds keys, so the REALITY check
        // fails before any VLESS byte is sent.
        t::RealityPeer peer(keys, "a1", {"--vless"});
        const auto outcome = run_coroutine<std::string>(
            [&] { return round_trip(vless_config(peer.port), t::reality_config(other.public_base64, "a1")); });
        // rfind from position 0 tests that outcome begins with the prefix.
        EXPECT_EQ(outcome.rfind("connect: REALITY handshake failed: ", 0), 0u) << outcome;
        EXPECT_EQ(peer.result(), "auth=refused app_bytes=0 uuid=");
    }
}

// A plain VLESS server played by the test: one connection on a thread of its own. It either
// reads everything until the client closes, or reads the request header and resets the
// connection.
class RawServer {
public:
    // Drain reads until the client closes. Reset reads only the request header and then closes
    // abortively.
    enum class Then { Drain, Reset };
    explicit RawServer(Then then) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor_.local_endpoint().port();
        // Accepting happens on the thread, so the constructor returns at once with port set,
        // before any client connects.
        thread_ = std::thread([this, then] {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            boost::system::error_code ec;
            if (then == Then::Drain) {
                asio::read(socket, asio::dynamic_buffer(received_), ec);
                return;
            }
            // 37 is the request header length for the destination this client sends without
            // REALITY; PacketsTakenBeforeDisconnectStillLeave skips the same 37 bytes.
            received_.resize(37);  // the request header for the plain destination
            asio::read(socket, asio::buffer(received_), ec);
            // Linger on with a zero timeout makes close send a reset instead of an orderly
            // shutdown, so the client's later writes fail.
            socket.set_option(tcp::socket::linger(true, 0));
            socket.close();
        });
    }
    ~RawServer() {
        // Joins only if received has not already done so, so the thread is never joined twice.
        if (thread_.joinable()) thread_.join();
    }
    // Everything read, once the connection is over.
    const Bytes& received() {
        // Blocks until the server thread ends; with Drain, that is when the client closes the
        // connection.
        if (thread_.joinable()) thread_.join();
        return received_;
    }
    uint16_t port = 0;

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    Bytes received_;
};

// Packets the client took but had not written yet when disconnect came still go out before the
// connection closes.
TEST(VlessClient, PacketsTakenBeforeDisconnectStillLeave) {
    RawServer server(RawServer::Then::Drain);
    Bytes sent;
    const auto outcome = run_coroutine<std::string>([&]() -> asio::awaitable<std::string> {
        auto client = make_client(co_await asio::this_coro::executor, vless_config(server.port));
        if (auto st = co_await client->connect(); !st) co_return "connect: " + st.error().message();
        // A burst from the client's strand, as the outbound loop sends it, then disconnect at once.
        auto burst = [&]() -> asio::awaitable<std::string> {
            // 200 × 1500 = 300,000 bytes, with no wait between the last send and disconnect.
            for (size_t i = 0; i < 200; ++i) {
                const Bytes p = ip_packet(1500, static_cast<uint8_t>(i));
                if (auto st = co_await client->send(p); !st) co_return "send: " + st.error().message();
                sent.insert(sent.end(), p.begin(), p.end());
            }
            co_await client->disconnect();
            co_return "ok";
        };
        // Runs the sends and the disconnect on the client's own executor, as the outbound loop
        // would, and awaits the string the burst returns.
        auto sending = asio::co_spawn(client->executor(), burst(), asio::use_awaitable);
        co_return co_await std::move(sending);
    });
    EXPECT_EQ(outcome, "ok");
    const Bytes& got = server.received();
    // The server must have read the 37-byte header followed by every sent byte, none lost to the
    // disconnect.
    ASSERT_EQ(got.size(), 37 + sent.size());
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin() + 37));
}

// A write that fails is reported by the send that meets it; the client is then in Error, and
// sends and receives say so.
asio::awaitable<std::string> write_failure(uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    auto client = make_client(ex, vless_config(port));
    if (auto st = co_await client->connect(); !st) co_return "connect: " + st.error().message();
    asio::steady_timer pause(ex);
    std::string failure;
    // Sends one 1500-byte packet every 10 ms, up to 500 times (about 5 s). Sends made before the
    // reset shows up can still succeed, so the loop runs until one reports the error.
    for (int i = 0; i < 500 && failure.empty(); ++i) {
        if (auto st = co_await client->send(ip_packet(1500, 1)); !st) failure = st.error().message();
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(reality::kAsTuple);
    }
    if (failure.rfind("Write error: Failed to send packet: ", 0) != 0) co_return "first failure: " + failure;
    if (client->state() != ConnectionState::Error) co_return "state " + std::string(connection_state_name(client->state()));
    auto st = co_await client->send(ip_packet(20, 2));
    // Once in Error, the client refuses both sending and receiving because of its state.
    if (st.ok() || st.error().message() != "Invalid state: Cannot send in state Error") co_return "send after failure";
    auto r = co_await client->receive();
    if (r.ok() || r.error().message() != "Invalid state: Cannot receive in state Error") co_return "receive after failure";
    co_await client->disconnect();
    co_return "ok";
}

TEST(VlessClient, WriteFailureEndsInError) {
    RawServer server(RawServer::Then::Reset);
    EXPECT_EQ(run_coroutine<std::string>([&] { return write_failure(server.port); }), "ok");
}

asio::awaitable<std::string> state_errors() {
    // Port 1 only passes create's non-zero check; no call here reaches a server.
    auto client = make_client(co_await asio::this_coro::executor, vless_config(1));
    // Packet checks run before the state check: empty and oversized packets get their own messages
    // even in Initial.
    auto st = co_await client->send(Bytes{});
    if (st.ok() || st.error().message() != "Invalid packet: Empty packet") co_return "empty packet";
    st = co_await client->send(Bytes(65536, 0x45));
    if (st.ok() || st.error().message() != "Invalid packet: Packet too large: 65536 bytes") co_return "large packet";
    st = co_await client->send(ip_packet(20, 0));
    if (st.ok() || st.error().message() != "Invalid state: Cannot send in state Initial") co_return "send state";
    auto r = co_await client->receive();
    if (r.ok() || r.error().message() != "Invalid state: Cannot receive in state Initial") co_return "receive state";
    // disconnect from Initial still moves the client to Closed, and from Closed connect is
    // refused.
    co_await client->disconnect();
    if (client->state() != ConnectionState::Closed) co_return "disconnect";
    st = co_await client->connect();
    if (st.ok() || st.error().message() != "Invalid state: Cannot connect from state Closed") co_return "connect state";
    co_return "ok";
}

TEST(VlessClient, CreateChecksAndStateErrors) {
    asio::io_context io;
    struct Case {
        VlessConfig config;
        const char* message;
    };
    // Each config breaks exactly one rule: an all-zero id, an all-0xFF id, an empty address, or
    // port 0.
    VlessConfig zero = vless_config(443), ff = vless_config(443), no_address = vless_config(443), no_port = vless_config(0);
    zero.uuid.fill(0);
    ff.uuid.fill(0xff);
    no_address.address.clear();
    for (const auto& c : {Case{zero, "Invalid configuration: UUID cannot be all zeros"},
                          Case{ff, "Invalid configuration: UUID cannot be all 0xFF"},
                          Case{no_address, "Invalid configuration: Server address is empty"},
                          Case{no_port, "Invalid configuration: Server port cannot be 0"}}) {
        // The observer argument is left out here, which the call shows is optional.
        auto client = VlessClient::create(io.get_executor(), c.config, std::nullopt, std::make_shared<Logger>());
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error().message(), c.message);
    }
    EXPECT_EQ(run_coroutine<std::string>([] { return state_errors(); }), "ok");
}

}  // namespace
}  // namespace zelk::engine::vless
