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

#include "common/serve/accept_loop.h"
#include "common/serve/arriving_body.h"
#include "common/serve/connection_slots.h"

namespace zelk::cloudsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// as_tuple makes each awaited operation return its error code in a tuple instead of throwing, so
// every step checks ec itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kShutdownTime = std::chrono::seconds(2);

using Stream = beast::ssl_stream<beast::tcp_stream>;
using Parser = http::request_parser<serve::ArrivingStringBody>;
using BeastRequest = http::request<serve::ArrivingStringBody>;

// The first read of a kept-alive connection's next request, before the head limit starts.
constexpr size_t kFirstReadBytes = 2048;

// The target splits at the first '?': "/a?b=1" gives path "/a" and query "b=1"; with no '?' q is
// npos, so substr takes the whole target and the query stays empty. Headers are copied in arrival
// order, duplicates kept.
Request toRequest(const BeastRequest& req, std::string peer) {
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

// int_to_status gives unknown for codes Beast has no name for, so result() then sets the raw
// number; prepare_payload sets Content-Length from the body.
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

// A null pointer means the session ended normally; only exceptions derived from std::exception are
// printed.
void logFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "cloudsim: connection failed: %s\n", ex.what());
    }
}

}  // namespace

// One connection on the server's single io_context, holding a slot of the connection cap.
struct Connection : serve::Slot, std::enable_shared_from_this<Connection> {
    Connection(tcp::socket socket, ssl::context& tls, std::string from)
        : stream(beast::tcp_stream(std::move(socket)), tls), peer(std::move(from)) {}

    // Taken back to make room: what the session awaits ends, and the session with it.
    void close() override {
        // Captures shared_from_this, so the Connection lives until the posted close runs even if
        // its session has ended; the close error is dropped.
        asio::post(stream.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->stream).socket().close(ignored);
        });
    }

    Stream stream;
    const std::string peer;  // the client's address, as accepted
};

struct TlsServer::Impl {
    // What a session still touches when the io_context destroys it after the server is gone.
    struct Shared {
        // The slots' callback wakes the accept loop only while server is set, since Shared can
        // outlive Impl.
        explicit Shared(size_t cap)
            : slots(cap, [this] {
                  if (server != nullptr) server->wakeAcceptLoop();
              }) {}
        Impl* server = nullptr;  // null once the server is gone
        serve::ConnectionSlots slots;
        // Raised when a session is spawned and lowered by its LeaveSlots, so it counts sessions
        // not yet ended.
        size_t live = 0;  // on the io_context's thread
    };

    Impl(asio::io_context& io, ServerLimits l)
        : ioc(io),
          limits(l),
          tls(ssl::context::tls_server),
          acceptor(io),
          shared(std::make_shared<Shared>(l.maxConnections)),
          slots(shared->slots),
          // Whatever fails an accept (a peer that gave up before it, out of descriptors), the next
          // one may do.
          accepting(io.get_executor(), acceptor, slots,
                    [](const boost::system::error_code&) { return std::chrono::milliseconds(0); }) {
        // Cleared again in the destructor, so callbacks reaching Shared after the server is gone
        // do nothing.
        shared->server = this;
    }
    ~Impl() { shared->server = nullptr; }

    void wakeAcceptLoop() { accepting.wake(); }

    asio::io_context& ioc;
    ServerLimits limits;
    ssl::context tls;
    tcp::acceptor acceptor;
    std::shared_ptr<Shared> shared;
    serve::ConnectionSlots& slots;
    serve::AcceptLoop accepting;
    Handler handler;

    // A stalled request: read and drop whatever else comes until the client goes away.
    asio::awaitable<void> holdUnanswered(Stream& stream) {
        // One deadline for the whole loop, never renewed: once stall passes the read fails and the
        // connection ends without an answer.
        beast::get_lowest_layer(stream).expires_after(limits.stall);
        std::array<char, 4096> sink{};
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (ec) co_return;
        }
    }

    asio::awaitable<void> refuse(Stream& stream, unsigned status, const char* message) {
        // Answers as HTTP/1.1 with keep-alive off; the caller then leaves its loop for the TLS
        // shutdown, and a write error is not checked.
        auto answer = toBeast(Response::error(status, message), 11, false);
        co_await http::async_write(stream, answer, kTuple);
    }

    // A kept-alive connection may idle until the next request's first byte; from then on (or
    // from the end of the handshake, on a new connection) the head limit runs.
    asio::awaitable<bool> awaitHeadStart(Stream& stream, beast::flat_buffer& buffer, bool first) {
        // With bytes already buffered from the previous read, nothing is awaited and the deadline
        // last set stays in force; otherwise the wait for the first byte may last up to idle, and
        // only then does headTimeout start.
        if (!first && buffer.size() == 0) {
            beast::get_lowest_layer(stream).expires_after(limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kTuple);
            if (ec) co_return false;
            buffer.commit(n);
            beast::get_lowest_layer(stream).expires_after(limits.headTimeout);
        }
        co_return true;
    }

    // The rest of the body; every bodyWindow must bring minBodyBytesPerWindow or its end.
    asio::awaitable<boost::system::error_code> readBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
        // windowStart is the body size when the current window began. With minBodyBytesPerWindow
        // 1000, reads bringing 600 then 500 reach 1100, so 1100 - 0 >= 1000 moves windowStart to
        // 1100 and restarts the deadline; a window bringing less lets the timer expire and the
        // read fail.
        size_t windowStart = 0;
        beast::get_lowest_layer(stream).expires_after(limits.bodyWindow);
        while (!parser.is_done()) {
            auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
            if (ec) co_return ec;
            const size_t size = parser.get().body().size();
            if (size - windowStart >= limits.minBodyBytesPerWindow) {
                windowStart = size;
                beast::get_lowest_layer(stream).expires_after(limits.bodyWindow);
            }
        }
        co_return boost::system::error_code();
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
        // Runs on every exit, early co_return or exception, so each session leaves its slot and
        // lowers live exactly once.
        struct LeaveSlots {
            std::shared_ptr<Shared> shared;
            Connection& c;
            ~LeaveSlots() {
                shared->slots.leave(c);
                --shared->live;
            }
        } leaveSlots{shared, *conn};
        Stream& stream = conn->stream;
        // If the slots refuse the waiting state the session ends before any handshake.
        if (!slots.waiting(*conn)) co_return;
        // The handshake and the first head share the head limit.
        beast::get_lowest_layer(stream).expires_after(limits.headTimeout);
        // A failed or timed-out handshake, or a close by the slots, ends the session silently.
        auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
        if (hec) co_return;

        beast::flat_buffer buffer;
        for (bool first = true;; first = false) {
            // Waiting again before each head, so a connection idle between requests counts as
            // waiting and may be closed to make room.
            if (!slots.waiting(*conn)) co_return;
            if (!co_await awaitHeadStart(stream, buffer, first)) co_return;
            Parser parser;
            parser.header_limit(static_cast<uint32_t>(limits.maxHeadBytes));
            parser.body_limit(limits.maxBodyBytes);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
            // busy is called whatever the head read returned; if the slots refuse it, the session
            // ends without answering.
            if (!slots.busy(*conn)) co_return;
            if (ec == http::error::header_limit) {
                co_await refuse(stream, 431, "request header fields too large");
                break;
            }
            // Only a complete head goes on to the body, which runs under its own window deadline
            // rather than headTimeout.
            if (!ec) ec = co_await readBody(stream, buffer, parser);
            if (ec == http::error::body_limit) {
                co_await refuse(stream, 413, "request body too large");
                break;
            }
            if (ec) co_return;  // end of stream, time-out, reset or a malformed request
            const auto& req = parser.get();
            // The handler runs on the io_context thread, so while it runs no other connection
            // makes progress.
            const Response res = handler(toRequest(req, conn->peer));
            if (res.stall) {
                co_await holdUnanswered(stream);
                co_return;
            }
            // Echoes the request's version and keep-alive, so Connection: close gives an answer
            // that ends the loop below.
            auto msg = toBeast(res, req.version(), req.keep_alive());
            // The idle deadline bounds the write of the answer.
            beast::get_lowest_layer(stream).expires_after(limits.idle);
            auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
            if (wec) co_return;
            if (!msg.keep_alive()) break;
        }
        // Reached after a 431 or 413 refusal or an answer without keep-alive; the TLS close_notify
        // gets at most kShutdownTime and its result is ignored.
        beast::get_lowest_layer(stream).expires_after(kShutdownTime);
        co_await stream.async_shutdown(kTuple);
    }

    // Each connection on the server's io_context, with the peer's address for the handler.
    serve::AcceptSteps<Connection> acceptSteps() {
        return {
            .executor = [this] { return asio::any_io_executor(ioc.get_executor()); },
            .make =
                [this](tcp::socket socket) {
                    boost::system::error_code peerEc;
                    // If remote_endpoint fails, the address of a default endpoint is recorded
                    // instead.
                    std::string peer = socket.remote_endpoint(peerEc).address().to_string();
                    return std::make_shared<Connection>(std::move(socket), tls, std::move(peer));
                },
            .start =
                [this](std::shared_ptr<Connection> conn) {
                    ++shared->live;
                    // Any exception escaping the session reaches logFailure; the connection is
                    // moved into the coroutine.
                    asio::co_spawn(ioc, session(std::move(conn)), logFailure);
                },
        };
    }
};

TlsServer::TlsServer(asio::io_context& io, ServerLimits limits) : impl_(std::make_unique<Impl>(io, limits)) {}

TlsServer::~TlsServer() = default;

Status TlsServer::listen(const std::string& certFile, const std::string& keyFile, uint16_t port) {
    boost::system::error_code ec;
    auto& tls = impl_->tls;
    // Turns off SSLv2, SSLv3, TLS 1.0 and TLS 1.1; an error from set_options is ignored.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
    if (tls.use_certificate_chain_file(certFile, ec); ec) return Error("certificate " + certFile + ": " + ec.message());
    if (tls.use_private_key_file(keyFile, ssl::context::pem, ec); ec) return Error("key " + keyFile + ": " + ec.message());

    // Loopback only; port 0 lets the system choose, readable afterwards through port().
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto& acc = impl_->acceptor;
    if (acc.open(endpoint.protocol(), ec); ec) return Error("listen: " + ec.message());
    // A failure to set reuse_address is ignored; binding still proceeds.
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (acc.bind(endpoint, ec); ec) return Error("listen 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) return Error("listen: " + ec.message());
    return {};
}

// With the acceptor not yet bound, the error is ignored and the port of a default endpoint, 0,
// comes back.
uint16_t TlsServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

void TlsServer::start(Handler handler) {
    impl_->handler = std::move(handler);
    // The handler is stored before the loop is spawned, so every session sees it.
    asio::co_spawn(impl_->ioc, impl_->accepting.run(impl_->acceptSteps()), logFailure);
}

// Only the accept loop is closed; sessions already running go on until they end.
void TlsServer::stop() { impl_->accepting.close(); }

// live changes on the io_context's thread, so read it there, as the test does by posting its
// checks.
size_t TlsServer::liveConnections() const { return impl_->shared->live; }

size_t TlsServer::waitingConnections() const { return impl_->slots.waitingCount(); }

}  // namespace zelk::cloudsim
