#include "core/api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/base/strings.h"
#include "common/log/log.h"
#include "core/api/listen_socket.h"

namespace zelk::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The completion token of every awaited operation: errors come back as values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a refused body the rest of it is read and dropped for a short while, so the client
// sees the 413 or 503 instead of a reset connection.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 8 << 20;
// What a connection buffers besides its body: the header (Beast stops at 8 KiB) and whatever
// arrived with it. A body is moved out of it as it is read.
constexpr size_t kReadBufferBytes = 16 << 10;

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

// The request as the handlers see it; the body is moved, not copied.
Request toRequest(BeastRequest& req) {
    Request r;
    r.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(req.body());
    return r;
}

// The bytes of all request bodies being read or handled, shared by every connection.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}

    bool take(size_t n) {
        size_t used = used_.load();
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n); }
    size_t used() const { return used_.load(); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

// One request's share of the budget, given back when it goes.
class BodyReservation {
public:
    BodyReservation(BodyBudget& budget, size_t n) : budget_(budget), n_(n), held_(n == 0 || budget.take(n)) {}
    ~BodyReservation() {
        if (held_) budget_.give(n_);
    }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    explicit operator bool() const { return held_; }

private:
    BodyBudget& budget_;
    const size_t n_;
    const bool held_;
};

BeastResponse toBeast(const Response& res, unsigned version, bool keepAlive, bool head = false) {
    BeastResponse out{http::int_to_status(res.status), version};
    out.result(res.status);
    if (!res.contentType.empty()) out.set(http::field::content_type, res.contentType);
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = res.body;
    out.keep_alive(keepAlive);
    out.prepare_payload();
    // A response to HEAD carries the headers of the full answer and no body (RFC 9110 §9.3.2).
    if (head) out.body().clear();
    return out;
}

void logException(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::line(std::string("api: connection task failed: ") + ex.what());
    } catch (...) {
        log::line("api: connection task failed");
    }
}

}  // namespace

struct HttpServer::Impl {
    Impl(const Router& r, ServerLimits l)
        : router(r), limits(l), acceptor(ioc), acceptStrand(asio::make_strand(ioc)), slotFreed(acceptStrand),
          budget(l.maxBodyBytesInFlight) {}

    const Router& router;
    ServerLimits limits;
    asio::io_context ioc;
    tcp::acceptor acceptor;
    // The accept loop runs on acceptStrand; at the connection cap it waits on slotFreed, which a
    // connection's end cancels.
    asio::strand<asio::io_context::executor_type> acceptStrand;
    asio::steady_timer slotFreed;
    std::atomic<size_t> live{0};
    BodyBudget budget;
    std::optional<asio::thread_pool> handlers;
    std::vector<std::thread> threads;
    std::set<std::string> allowedHosts;  // lower case "host:port"

    std::mutex stopMu;
    std::condition_variable stopCv;
    bool stopped = false;

    void allowHostsFor(const tcp::endpoint& ep) {
        const std::string port = std::to_string(ep.port());
        const std::string ip = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
        for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"), ip}) {
            allowedHosts.insert(host + ":" + port);
            // Clients leave out the default port.
            if (ep.port() == 80) allowedHosts.insert(host);
        }
    }

    bool allowed(const BeastRequest& req) const {
        if (req.count(http::field::host) != 1) return false;
        if (!allowedHosts.count(toLowerAscii(req[http::field::host]))) return false;
        if (req.count(http::field::origin) == 0) return true;
        const std::string origin = toLowerAscii(req[http::field::origin]);
        return req.count(http::field::origin) == 1 && startsWith(origin, "http://") &&
               allowedHosts.count(origin.substr(7));
    }

    asio::awaitable<Response> dispatch(const Request& r) { co_return router.dispatch(r); }

    asio::awaitable<void> drain(beast::tcp_stream& stream) {
        boost::system::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream.expires_after(kDrainTime);
        std::array<char, 4096> sink{};
        size_t total = 0;
        while (total < kDrainBytes) {
            auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
            if (rec) break;
            total += n;
        }
    }

    // Answers status with {"error": message}, closes the sending side and drops what the client
    // still sends for a short while.
    asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned status, const char* message) {
        BeastResponse msg = toBeast(Response::error(status, message), 11, false);
        auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
        if (!wec) co_await drain(stream);
    }

    // The bytes a request's body may take: its length, or the cap when it comes in chunks.
    size_t bodyBytes(const http::request_parser<http::string_body>& parser) const {
        if (const auto length = parser.content_length()) return static_cast<size_t>(*length);
        return parser.chunked() ? limits.maxBodyBytes : 0;
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer(kReadBufferBytes);
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(limits.maxBodyBytes);
            stream.expires_after(limits.idleTimeout);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
            if (ec == http::error::body_limit) {
                co_await refuse(stream, 413, "request body too large");
                co_return;
            }
            if (ec) break;  // end of stream, idle time-out, reset or a malformed request
            // The body's bytes are reserved before it is read, and given back once the request
            // has been handled and its body is gone.
            std::optional<BodyReservation> reserved;
            reserved.emplace(budget, bodyBytes(parser));
            if (!*reserved) {
                co_await refuse(stream, 503, "server busy");
                co_return;
            }
            if (!parser.is_done()) {
                auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
                if (bec == http::error::body_limit) {
                    co_await refuse(stream, 413, "request body too large");
                    co_return;
                }
                if (bec) break;
            }
            BeastRequest req = parser.release();
            Response res;
            if (!allowed(req)) {
                res = Response::error(403, "forbidden");
            } else {
                const Request request = toRequest(req);
                auto task = dispatch(request);
                res = co_await asio::co_spawn(*handlers, std::move(task), asio::use_awaitable);
            }
            req.body().clear();
            req.body().shrink_to_fit();
            reserved.reset();
            BeastResponse msg = toBeast(res, req.version(), req.keep_alive(), req.method() == http::verb::head);
            stream.expires_after(limits.idleTimeout);
            auto [wec, wn] = co_await http::async_write(stream, msg, kTuple);
            if (wec || !msg.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void sessionEnded() {
        live.fetch_sub(1);
        asio::post(acceptStrand, [this] { slotFreed.cancel(); });
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            // At the cap the next connections wait in the listen queue until one ends. The check
            // and the wait run in one turn of the strand, before the cancel a connection's end
            // posts to it, so no end is missed.
            while (live.load() >= limits.maxConnections) {
                slotFreed.expires_at(asio::steady_timer::time_point::max());
                co_await slotFreed.async_wait(kTuple);
                if (!acceptor.is_open()) co_return;
            }
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors or a connection reset before accept: wait a little and go on.
                asio::steady_timer pause(ioc, std::chrono::milliseconds(50));
                co_await pause.async_wait(kTuple);
                continue;
            }
            tcp::socket connection(std::move(socket));  // keeps its strand as executor
            prepareAcceptedSocket(connection);
            auto executor = connection.get_executor();
            live.fetch_add(1);
            asio::co_spawn(executor, session(std::move(connection)), [this](std::exception_ptr e) {
                logException(e);
                sessionEnded();
            });
        }
    }
};

HttpServer::HttpServer(const Router& router, ServerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() {
    stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    if (impl_->handlers) impl_->handlers->join();
}

Status HttpServer::listen(const config::ListenAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return Error("listen " + address.ip + ": " + ec.message());
    const tcp::endpoint ep(ip, address.port);
    auto& acc = impl_->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return Error("listen: " + ec.message());
    prepareListenSocket(acc);
    if (acc.bind(ep, ec); ec) {
        acc.close(ec);
        return Error("listen tcp " + address.ip + ":" + std::to_string(address.port) + ": " + ec.message());
    }
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acc.close(ec);
        return Error("listen: " + ec.message());
    }
    impl_->allowHostsFor(acc.local_endpoint(ec));
    return {};
}

uint16_t HttpServer::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

size_t HttpServer::liveConnections() const { return impl_->live.load(); }

size_t HttpServer::bodyBytesInFlight() const { return impl_->budget.used(); }

void HttpServer::start(size_t ioThreads, size_t handlerThreads) {
    impl_->handlers.emplace(handlerThreads);
    asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), logException);
    for (size_t i = 0; i < ioThreads; ++i) {
        impl_->threads.emplace_back([this] { impl_->ioc.run(); });
    }
}

void HttpServer::wait() {
    std::unique_lock lock(impl_->stopMu);
    impl_->stopCv.wait(lock, [this] { return impl_->stopped; });
}

void HttpServer::stop() {
    {
        std::lock_guard lock(impl_->stopMu);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    asio::post(impl_->acceptStrand, [this] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
        impl_->slotFreed.cancel();
    });
    impl_->ioc.stop();
    if (impl_->handlers) impl_->handlers->stop();
    impl_->stopCv.notify_all();
}

}  // namespace zelk::api
