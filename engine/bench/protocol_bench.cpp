// Bulk upload throughput on loopback, all in one run on the same machine:
//   1. RealityStream: 64 KiB writes of a VLESS stream into v2ray's VLESS+TLS inbound;
//   2. VlessClient over TLS and 3. over plain TCP: 1500-byte IP packets, one send each;
//   4. v2ray's own client over TLS and 5. over plain TCP: bytes written into its
//      dokodemo-door inbound, carried by its VLESS outbound to the same server.
// Every path ends at one v2ray server whose freedom outbound is redirected to a sink on this
// process that counts bytes; a run's time is from the first byte written until the sink has
// all of them. Usage: zelk_engine_bench [MiB per run, default 512]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/reality/certificate_pin.h"
#include "engine/src/vless/vless_client.h"
#include "engine/tests/reality/peer_fixture.h"

namespace t = zelk::engine::testing;
namespace asio = boost::asio;
using namespace zelk::engine;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

namespace {

const char* kUuid = "5783a3e7-e373-51cd-8642-c83782b807c5";

// Accepts connections and counts every byte it reads.
class Sink {
public:
    Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Sink() {
        io_.stop();
        thread_.join();
    }
    void wait_for(uint64_t total) const {
        while (received.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    uint16_t port = 0;
    std::atomic<uint64_t> received{0};

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(reality::kAsTuple);
            if (ec) co_return;
            asio::co_spawn(io_, drain(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> drain(tcp::socket socket) {
        std::vector<uint8_t> buf(1 << 20);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), reality::kAsTuple);
            if (ec) co_return;
            received += n;
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

std::string server_config(uint16_t port, uint16_t sink, const std::string& stream) {
    return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
           R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUuid + R"("}],"decryption":"none"},"streamSettings":)" +
           stream + R"(}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(sink) +
           R"("}}]})";
}

std::string client_config(uint16_t in_port, uint16_t server_port, const std::string& stream) {
    return R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(in_port) +
           R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":9,"network":"tcp"}}],)"
           R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(server_port) + R"(,"users":[{"id":")" + kUuid + R"(","encryption":"none"}]}]},"streamSettings":)" +
           stream + "}]}";
}

Bytes packet(size_t n) {
    Bytes p(n, 0x5a);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    return p;
}

VlessConfig vless(uint16_t port) {
    VlessConfig c;
    c.address = "127.0.0.1";
    c.port = port;
    c.uuid = *parse_uuid(kUuid);
    return c;
}

double mib_per_s(uint64_t bytes, Clock::duration d) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// 1: the stream alone, with the VLESS request header written first.
asio::awaitable<double> stream_run(uint16_t port, const Sink& sink, uint64_t total) {
    auto stream = co_await t::connect_reality(port, t::reality_config(t::ServerKeys().public_base64, ""));
    if (!stream) throw std::runtime_error(stream.error().message());
    vless::VlessRequest request;
    request.user_id = *parse_uuid(kUuid);
    request.port = 443;
    request.destination.value = std::string("www.example.com");
    (void)co_await (*stream)->write_all(vless::build_request_header(request));
    const Bytes chunk(64 * 1024, 0x5a);
    const uint64_t base = sink.received.load();
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < total; sent += chunk.size()) {
        auto w = co_await (*stream)->write_all(chunk);
        if (!w) throw std::runtime_error(w.error().message());
    }
    sink.wait_for(base + total);
    const double rate = mib_per_s(total, Clock::now() - start);
    (*stream)->close();
    co_return rate;
}

asio::awaitable<int> send_loop(std::shared_ptr<vless::VlessClient> client, uint64_t total) {
    const Bytes p = packet(1500);
    for (uint64_t sent = 0; sent < total; sent += p.size()) {
        if (auto st = co_await client->send(p); !st) throw std::runtime_error(st.error().message());
    }
    co_return 0;
}

// 2, 3: the VLESS client, one IP packet per send, sent from the client's strand as the
// engine's outbound loop does.
asio::awaitable<double> client_run(uint16_t port, std::optional<RealityConfig> reality, const Sink& sink,
                                   uint64_t total) {
    auto created = vless::VlessClient::create(co_await asio::this_coro::executor, vless(port), reality,
                                              std::make_shared<Logger>());
    auto client = *created;
    if (auto st = co_await client->connect(); !st) throw std::runtime_error(st.error().message());
    const uint64_t base = sink.received.load();
    const auto start = Clock::now();
    const uint64_t packets_total = total / 1500 * 1500;
    co_await asio::co_spawn(client->executor(), send_loop(client, packets_total), asio::use_awaitable);
    sink.wait_for(base + packets_total);
    const double rate = mib_per_s(total, Clock::now() - start);
    co_await client->disconnect();
    co_return rate;
}

// 4, 5: v2ray's client, fed through its dokodemo-door inbound.
double v2ray_client_run(uint16_t in_port, const Sink& sink, uint64_t total) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), in_port));
    const Bytes chunk(64 * 1024, 0x5a);
    const uint64_t base = sink.received.load();
    const auto start = Clock::now();
    for (uint64_t sent = 0; sent < total; sent += chunk.size()) asio::write(socket, asio::buffer(chunk));
    sink.wait_for(base + total);
    return mib_per_s(total, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t total = (argc > 1 ? std::stoull(argv[1]) : 512) << 20;
    t::TempDir dir;
    Sink sink;
    const auto pin = t::make_test_certificate(dir.path());
    reality::set_test_certificate_pin(pin);
    const std::string tls = R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                            (dir.path() / "cert.pem").string() + R"(","keyFile":")" + (dir.path() / "key.pem").string() +
                            R"("}]}})";
    const std::string tls_client = R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,"serverName":"localhost"}})";
    const std::string plain = R"({"network":"tcp"})";

    const uint16_t tls_port = t::free_loopback_port(), plain_port = t::free_loopback_port();
    auto tls_server = t::start_v2ray(dir.path(), "tls-server.json", server_config(tls_port, sink.port, tls));
    auto plain_server = t::start_v2ray(dir.path(), "plain-server.json", server_config(plain_port, sink.port, plain));
    const uint16_t tls_in = t::free_loopback_port(), plain_in = t::free_loopback_port();
    auto tls_client_proc = t::start_v2ray(dir.path(), "tls-client.json", client_config(tls_in, tls_port, tls_client));
    auto plain_client_proc = t::start_v2ray(dir.path(), "plain-client.json", client_config(plain_in, plain_port, plain));
    for (uint16_t port : {tls_port, plain_port, tls_in, plain_in}) {
        if (!t::wait_for_listener(port)) {
            std::cerr << "v2ray did not start\n";
            return 1;
        }
    }
    // The handshake and connect banners go to standard output; keep the figures readable.
    std::cout.setstate(std::ios::failbit);
    auto best = [](auto run) {
        double b = 0;
        for (int i = 0; i < 3; ++i) b = std::max(b, run());
        return b;
    };
    const double stream_tls = best([&] { return t::run_coroutine<double>([&] { return stream_run(tls_port, sink, total); }); });
    const auto reality_settings = t::reality_config(t::ServerKeys().public_base64, "");
    const double client_tls = best([&] {
        return t::run_coroutine<double>([&] { return client_run(tls_port, reality_settings, sink, total); });
    });
    const double client_plain = best([&] {
        return t::run_coroutine<double>([&] { return client_run(plain_port, std::nullopt, sink, total); });
    });
    const double v2_tls = best([&] { return v2ray_client_run(tls_in, sink, total); });
    const double v2_plain = best([&] { return v2ray_client_run(plain_in, sink, total); });
    std::cout.clear();
    std::printf("upload through one v2ray 4.34 server into a sink, %llu MiB per run, best of 3 (MiB/s)\n",
                static_cast<unsigned long long>(total >> 20));
    std::printf("  RealityStream, 64 KiB writes, TLS 1.3        %8.0f   ratio to v2ray client over TLS %.2f\n",
                stream_tls, stream_tls / v2_tls);
    std::printf("  VlessClient, 1500-byte packets, TLS 1.3      %8.0f   ratio to v2ray client over TLS %.2f\n",
                client_tls, client_tls / v2_tls);
    std::printf("  VlessClient, 1500-byte packets, plain TCP    %8.0f   ratio to v2ray client plain %.2f\n",
                client_plain, client_plain / v2_plain);
    std::printf("  v2ray client (dokodemo-door -> VLESS), TLS   %8.0f\n", v2_tls);
    std::printf("  v2ray client (dokodemo-door -> VLESS), plain %8.0f\n", v2_plain);
    return 0;
}
