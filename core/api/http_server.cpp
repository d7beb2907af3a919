#include "core/api/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <array>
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
#include "core/api/response_head.h"

namespace zelk::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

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

// The request as the handlers see it; the body is moved, not copied.
Request toRequest(BeastRequest& req) {
    Request r;
    r.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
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

// One connection: its socket, on a strand of its own, and the deadline of what it waits for.
// A watchdog closes the socket once the deadline has passed. Moving the deadline later only
// stores it (the watchdog takes the new one when it wakes), so a request costs no timer calls.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {
        watchdog.expires_at(SteadyClock::time_point::max());
    }

    void expiresAfter(SteadyClock::duration d) {
        deadline = SteadyClock::now() + d;
        if (deadline < watchdog.expiry()) watchdog.expires_at(deadline);  // wakes it to take the earlier one
    }

    // Closing sends the end of the stream (a reset when the client sent more than was read).
    void end() {
        ended = true;
        watchdog.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    tcp::socket socket;
    asio::steady_timer watchdog;
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    bool ended = false;
    std::string head;  // the answer's status line and header, reused for every answer
};

asio::awaitable<void> watch(std::shared_ptr<Connection> c) {
    while (!c->ended) {
        if (c->deadline <= SteadyClock::now()) {
            // What the session awaits ends with operation_aborted; the session then ends.
            boost::system::error_code ignored;
            c->socket.close(ignored);
            co_return;
        }
        c->watchdog.expires_at(c->deadline);
        co_await c->watchdog.async_wait(kTuple);
    }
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
        : router(r), limits(l), budget(l.maxBodyBytesInFlight), ioc(newContext()), acceptor(*ioc.front()),
          acceptStrand(asio::make_strand(*ioc.front())), slotFreed(acceptStrand) {}

    // One context per I/O thread, each run by that thread alone: a connection stays on the thread
    // it was given at accept, and none of its steps is handed to another I/O thread.
    static std::vector<std::unique_ptr<asio::io_context>> newContext() {
        std::vector<std::unique_ptr<asio::io_context>> v;
        v.push_back(std::make_unique<asio::io_context>(1));
        return v;
    }

    const Router& router;
    ServerLimits limits;
    std::atomic<size_t> live{0};
    // Before the contexts: a connection's task that is still pending when they go gives its
    // share back on the way.
    BodyBudget budget;
    std::vector<std::unique_ptr<asio::io_context>> ioc;
    size_t nextContext = 0;  // of the accept loop
    tcp::acceptor acceptor;
    // The accept loop runs on acceptStrand; at the connection cap it waits on slotFreed, which a
    // connection's end cancels.
    asio::strand<asio::io_context::executor_type> acceptStrand;
    asio::steady_timer slotFreed;
    std::atomic<bool> acceptWaiting{false};
    std::optional<asio::thread_pool> handlers;
    std::vector<std::thread> threads;
    std::set<std::string> allowedHosts;  // lower case "host:port"

    std::mutex stopMu;
    std::condition_variable stopCv;
    bool stopped = false;

    void allowHostsFor(const tcp::endpoint& ep) {
        // Built with append: g++ 12 at -O3 takes "[" + text + "]" for an overlapping copy
        // (GCC bug 105329) and the Windows release build fails on it.
        std::string ip;
        if (ep.address().is_v6()) ip.append("[").append(ep.address().to_string()).append("]");
        else ip = ep.address().to_string();
        for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"), ip}) {
            allowedHosts.insert(std::string(host).append(":").append(std::to_string(ep.port())));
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

    // The answer: quick handlers on this connection's thread, the others on the handler pool
    // (the connection resumes on its strand when they are done).
    asio::awaitable<Response> answer(const Request& r) {
        if (router.quick(r)) co_return router.dispatch(r);
        auto task = dispatch(r);
        co_return co_await asio::co_spawn(*handlers, std::move(task), asio::use_awaitable);
    }

    asio::awaitable<boost::system::error_code> write(Connection& c, const Response& res, unsigned version, bool keepAlive,
                                                     bool head) {
        c.head.clear();
        appendResponseHead(c.head, res, version, keepAlive);
        // A response to HEAD carries the headers of the full answer and no body (RFC 9110 §9.3.2).
        const std::string_view body = head ? std::string_view() : res.body.view();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
        auto [ec, n] = co_await asio::async_write(c.socket, buffers, kTuple);
        co_return ec;
    }

    asio::awaitable<void> drain(Connection& c) {
        boost::system::error_code ec;
        c.socket.shutdown(tcp::socket::shutdown_send, ec);
        c.expiresAfter(kDrainTime);
        std::array<char, 4096> sink{};
        size_t total = 0;
        while (total < kDrainBytes) {
            auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
            if (rec) break;
            total += n;
        }
    }

    // Answers status with {"error": message}, closes the sending side and drops what the client
    // still sends for a short while.
    asio::awaitable<void> refuse(Connection& c, unsigned status, const char* message) {
        const Response res = Response::error(status, message);
        const auto wec = co_await write(c, res, 11, false, false);
        if (!wec) co_await drain(c);
    }

    // The bytes a request's body may take: its length, or the cap when it comes in chunks.
    size_t bodyBytes(const http::request_parser<http::string_body>& parser) const {
        if (const auto length = parser.content_length()) return static_cast<size_t>(*length);
        return parser.chunked() ? limits.maxBodyBytes : 0;
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
        Connection& c = *conn;
        beast::flat_buffer buffer(kReadBufferBytes);
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(limits.maxBodyBytes);
            c.expiresAfter(limits.idleTimeout);
            auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, kTuple);
            if (ec == http::error::body_limit) {
                co_await refuse(c, 413, "request body too large");
                break;
            }
            if (ec) break;  // end of stream, idle time-out, reset or a malformed request
            // The body's bytes are reserved before it is read, and given back once the request
            // has been handled and its body is gone.
            std::optional<BodyReservation> reserved;
            reserved.emplace(budget, bodyBytes(parser));
            if (!*reserved) {
                co_await refuse(c, 503, "server busy");
                break;
            }
            if (!parser.is_done()) {
                auto [bec, bn] = co_await http::async_read(c.socket, buffer, parser, kTuple);
                if (bec == http::error::body_limit) {
                    co_await refuse(c, 413, "request body too large");
                    break;
                }
                if (bec) break;
            }
            BeastRequest req = parser.release();
            Response res;
            if (!allowed(req)) {
                res = Response::error(403, "forbidden");
            } else {
                const Request request = toRequest(req);
                res = co_await answer(request);
            }
            req.body().clear();
            req.body().shrink_to_fit();
            reserved.reset();
            const bool keepAlive = req.keep_alive();
            c.expiresAfter(limits.idleTimeout);
            const auto wec = co_await write(c, res, req.version(), keepAlive, req.method() == http::verb::head);
            if (wec || !keepAlive) break;
        }
        c.end();
    }

    void sessionEnded() {
        live.fetch_sub(1);
        // Only a loop that waits at the cap is woken; below it an end costs the accept thread nothing.
        if (acceptWaiting.load()) asio::post(acceptStrand, [this] { slotFreed.cancel(); });
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            // At the cap the next connections wait in the listen queue until one ends. The loop
            // says it waits before it checks the count again, and an end counts down before it
            // looks whether the loop waits: either the check sees the end, or the end sees the
            // loop waiting and posts its cancel, which runs after the wait below has begun
            // (check and wait run in one turn of the strand).
            while (live.load() >= limits.maxConnections) {
                acceptWaiting.store(true);
                if (live.load() < limits.maxConnections) break;
                slotFreed.expires_at(asio::steady_timer::time_point::max());
                co_await slotFreed.async_wait(kTuple);
                if (!acceptor.is_open()) co_return;
            }
            acceptWaiting.store(false);
            // Connections go to the I/O threads in turn, each on a strand of its own.
            asio::io_context& home = *ioc[nextContext++ % ioc.size()];
            auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(home), kTuple);
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) {
                // Out of descriptors or a connection reset before accept: wait a little and go on.
                asio::steady_timer pause(acceptStrand, std::chrono::milliseconds(50));
                co_await pause.async_wait(kTuple);
                continue;
            }
            tcp::socket connection(std::move(socket));  // keeps its strand as executor
            prepareAcceptedSocket(connection);
            auto executor = connection.get_executor();
            auto conn = std::make_shared<Connection>(std::move(connection));
            live.fetch_add(1);
            asio::co_spawn(executor, watch(conn), logException);
            asio::co_spawn(executor, session(std::move(conn)), [this](std::exception_ptr e) {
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
    while (impl_->ioc.size() < std::max<size_t>(ioThreads, 1)) impl_->ioc.push_back(std::make_unique<asio::io_context>(1));
    asio::co_spawn(impl_->acceptStrand, impl_->acceptLoop(), logException);
    for (auto& context : impl_->ioc) {
        impl_->threads.emplace_back([&context] {
            // Kept running while no connection is open.
            auto work = asio::make_work_guard(*context);
            context->run();
        });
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
    for (auto& context : impl_->ioc) context->stop();
    if (impl_->handlers) impl_->handlers->stop();
    impl_->stopCv.notify_all();
}

}  // namespace zelk::api
