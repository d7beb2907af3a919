#include "cloudsim/tls_server.h"

#include <array>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zelk::cloudsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kShutdownTime = std::chrono::seconds(2);

using Stream = beast::ssl_stream<beast::tcp_stream>;

Request toRequest(const http::request<http::string_body>& req, std::string peer) {
    Request r;
    r.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = req.body();
    r.peer = std::move(peer);
    return r;
}

http::response<http::string_body> toBeast(const Response& res, unsigned version, bool keepAlive) {
    http::response<http::string_body> out{http::int_to_status(res.status), version};
    out.result(res.status);
    if (!res.contentType.empty()) out.set(http::field::content_type, res.contentType);
    out.set(http::field::server, "cloudsim");
    out.body() = res.body;
    out.keep_alive(keepAlive);
    out.prepare_payload();
    return out;
}

void logFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "cloudsim: connection failed: %s\n", ex.what());
    }
}

}  // namespace

struct TlsServer::Impl {
    Impl(asio::io_context& io, ServerLimits l) : ioc(io), limits(l), tls(ssl::context::tls_server), acceptor(io) {}

    asio::io_context& ioc;
    ServerLimits limits;
    ssl::context tls;
    tcp::acceptor acceptor;
    Handler handler;

    // A stalled request: read and drop whatever else comes until the client goes away.
    asio::awaitable<void> holdUnanswered(Stream& stream) {
        beast::get_lowest_layer(stream).expires_after(limits.stall);
        std::array<char, 4096> sink{};
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        boost::system::error_code peerEc;
        const std::string peer = socket.remote_endpoint(peerEc).address().to_string();
        Stream stream(beast::tcp_stream(std::move(socket)), tls);
        beast::get_lowest_layer(stream).expires_after(limits.handshake);
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (hec) co_return;

        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(limits.maxBodyBytes);
            beast::get_lowest_layer(stream).expires_after(limits.idle);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
            if (ec == http::error::body_limit) {
                auto tooLarge = toBeast(Response::error(413, "request body too large"), 11, false);
                co_await http::async_write(stream, tooLarge, kTuple);
                break;
            }
            if (ec) co_return;  // end of stream, time-out, reset or a malformed request
            const auto& req = parser.get();
            const Response res = handler(toRequest(req, peer));
            if (res.stall) {
                co_await holdUnanswered(stream);
                co_return;
            }
            auto msg = toBeast(res, req.version(), req.keep_alive());
            beast::get_lowest_layer(stream).expires_after(limits.idle);
            auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
            if (wec) co_return;
            if (!msg.keep_alive()) break;
        }
        beast::get_lowest_layer(stream).expires_after(kShutdownTime);
        co_await stream.async_shutdown(kTuple);
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(kTuple);
            if (!acceptor.is_open()) co_return;
            if (ec) continue;
            asio::co_spawn(ioc, session(std::move(socket)), logFailure);
        }
    }
};

TlsServer::TlsServer(asio::io_context& io, ServerLimits limits) : impl_(std::make_unique<Impl>(io, limits)) {}

TlsServer::~TlsServer() = default;

Status TlsServer::listen(const std::string& certFile, const std::string& keyFile, uint16_t port) {
    boost::system::error_code ec;
    auto& tls = impl_->tls;
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
    if (tls.use_certificate_chain_file(certFile, ec); ec) return Error("certificate " + certFile + ": " + ec.message());
    if (tls.use_private_key_file(keyFile, ssl::context::pem, ec); ec) return Error("key " + keyFile + ": " + ec.message());

    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto& acc = impl_->acceptor;
    if (acc.open(endpoint.protocol(), ec); ec) return Error("listen: " + ec.message());
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (acc.bind(endpoint, ec); ec) return Error("listen 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return Error("listen: " + ec.message());
    return {};
}

uint16_t TlsServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void TlsServer::start(Handler handler) {
    impl_->handler = std::move(handler);
    asio::co_spawn(impl_->ioc, impl_->acceptLoop(), logFailure);
}

void TlsServer::stop() {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

}  // namespace zelk::cloudsim
