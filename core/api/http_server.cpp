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

#include "common/api/routes.h"
#include "common/base/strings.h"
#include "common/log/log.h"
#include "common/serve/accept_loop.h"
#include "common/serve/arriving_body.h"
#include "common/serve/connection_slots.h"
#include "core/api/body_budget.h"
#include "core/api/listen_socket.h"
#include "core/api/request_framing.h"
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
// What a connection buffers besides its body: the head (at most ServerLimits::maxHeadBytes) and
// whatever arrived with it. A body is moved out of it as it is read.
constexpr size_t kReadBufferBytes = 16 << 10;
// The first read of a kept-alive connection's next request, before the head limit starts.
constexpr size_t kFirstReadBytes = 2048;

using Body = serve::ArrivingStringBody;
using BeastRequest = http::request<Body>;
using Parser = http::request_parser<Body>;

// The longest wait a client may name for its answer; more counts as this much.
constexpr std::chrono::hours kLongestGiveUp{1};

// The time the client gives up, from its X-Zelk-Give-Up-After header (milliseconds, digits only;
// any other value is no limit).
std::optional<std::chrono::steady_clock::time_point> givesUpAt(const BeastRequest& req) {
    const auto field = req.find(api::routes::kGiveUpAfterHeader);
    if (field == req.end()) return std::nullopt;
    const std::string_view value = field->value();
    if (value.empty() || value.size() > 12 ||
        !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return std::nullopt;
    }
    const std::chrono::milliseconds wait{std::stoll(std::string(value))};
    return std::chrono::steady_clock::now() + std::min<std::chrono::milliseconds>(wait, kLongestGiveUp);
}

// The request as the handlers see it; the body is moved, not copied.
Request toRequest(BeastRequest& req) {
    Request r;
    r.givesUpAt = givesUpAt(req);
    r.method = std::string(req.method_string());
    const std::string_view target = req.target();
    const size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.body = std::move(req.body());
    return r;
}

// One connection: its socket, on a strand of its own, and the deadline of what it waits for.
// A watchdog closes the socket once the deadline has passed. Moving the deadline later only
// stores it (the watchdog takes the new one when it wakes), so a request costs no timer calls.
// It holds a slot of the connection cap, which the accept loop may take back while the
// connection waits for a request head.
struct Connection : serve::Slot, std::enable_shared_from_this<Connection> {
    explicit Connection(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {
        watchdog.expires_at(SteadyClock::time_point::max());
    }

    void expiresAfter(SteadyClock::duration d) {
        deadline = SteadyClock::now() + d;
        if (deadline < watchdog.expiry()) watchdog.expires_at(deadline);  // wakes it to take the earlier one
    }
    // Nothing is awaited from the client (a handler works on its request).
    void noDeadline() { deadline = SteadyClock::time_point::max(); }

    // Closing sends the end of the stream (a reset when the client sent more than was read).
    void end() {
        ended = true;
        watchdog.cancel();
        boost::system::error_code ignored;
        socket.close(ignored);
    }

    // Taken back to make room: the session sees its read end and goes.
    void close() override {
        asio::post(socket.get_executor(), [self = shared_from_this()] { self->end(); });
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

// 503 {"error":"server busy"}, with the seconds to wait before asking again.
Response busy() {
    Response res = Response::error(503, "server busy");
    res.headers.emplace_back("Retry-After", std::to_string(kRetryAfterSeconds));
    return res;
}

// SO_ERROR: the error the socket holds for its next call; reading it takes it.
class PendingError {
public:
    template <class Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <class Protocol>
    int name(const Protocol&) const {
        return SO_ERROR;
    }
    template <class Protocol>
    int* data(const Protocol&) {
        return &value_;
    }
    template <class Protocol>
    size_t size(const Protocol&) const {
        return sizeof value_;
    }
    template <class Protocol>
    void resize(const Protocol&, size_t) {}
    int value() const { return value_; }

private:
    int value_ = 0;
};

// Whether the client has gone: its connection was reset, so no answer can reach it. A byte
// peeked without waiting reads the reset; once the end of the stream has arrived, Linux's recv
// reports that end before a reset that came after it, which the socket then holds as its pending
// error. The end of the stream alone is not a client that has gone: a client that ends its
// sending side after a whole request (shutdown(SHUT_WR): nc -N, HTTP/1.0 tools, scripts) still
// reads its answer. A client that sent more (pipelining) is there, and so is one whose request is
// all there is to read. Called only while the session awaits the handler, so nothing else uses
// the socket meanwhile; the socket is non-blocking.
bool clientGone(Connection& c) {
    char byte = 0;
    boost::system::error_code ec;
    c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) return false;
    if (ec != asio::error::eof) return true;
    PendingError pending;
    c.socket.get_option(pending, ec);
    return ec || pending.value() != 0;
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
        : router(r),
          limits(l),
          budget(l.maxBodyBytesInFlight),
          slots(l.maxConnections, [this] { wakeAcceptLoops(); }),
          ioc(newContext()),
          acceptor(*ioc.front()) {}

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
    // share and its slot back on the way.
    BodyBudget budget;
    serve::ConnectionSlots slots;
    std::atomic<bool> closing{false};
    std::vector<std::unique_ptr<asio::io_context>> ioc;
    tcp::acceptor acceptor;  // the bound one, on the first context
    // Each I/O thread accepts on its own context, through a listener that shares the bound
    // socket's queue, and serves what it accepted itself: no connection is handed from one
    // thread to another. Where a socket serves only the context it was opened on (Windows), one
    // loop accepts on the bound socket and gives the connections to the threads in turn.
    struct AcceptLoop {
        AcceptLoop(asio::io_context& context, tcp::acceptor& listener, serve::ConnectionSlots& slots, bool ownsContext)
            : home(context),
              loop(asio::make_strand(context), listener, slots, afterAcceptError),
              servesItsOwn(ownsContext) {}
        asio::io_context& home;
        // On a strand of its own context; when it finds no room it waits until the slots wake it
        // (a connection ends or starts waiting for a request).
        serve::AcceptLoop loop;
        const bool servesItsOwn;  // else the I/O threads in turn
        size_t nextContext = 0;
    };

    // The accept ends with the acceptor (operation_aborted). Another thread that took the
    // connection first leaves would_block: the next accept at once. Out of descriptors or a
    // connection reset before the accept: a little while, then the next.
    static std::optional<std::chrono::milliseconds> afterAcceptError(const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return std::nullopt;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return std::chrono::milliseconds(0);
        return std::chrono::milliseconds(50);
    }
    std::vector<std::unique_ptr<tcp::acceptor>> sharedAcceptors;  // of the other contexts
    std::vector<std::unique_ptr<AcceptLoop>> loops;
    std::optional<WorkLanes> lanes;
    std::atomic<uint64_t> dropped{0};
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
        return req.count(http::field::origin) == 1 && startsWith(origin, "http://") && allowedHosts.count(origin.substr(7));
    }

    // The handler, on its lane's threads, unless the client has gone or given up by the time its
    // turn comes: then nothing.
    asio::awaitable<std::optional<Response>> dispatchIfWanted(Connection& c, const Request& r) {
        const bool givenUp = r.givesUpAt && std::chrono::steady_clock::now() >= *r.givesUpAt;
        if (givenUp || clientGone(c)) {
            dropped.fetch_add(1);
            co_return std::nullopt;
        }
        co_return router.dispatch(r);
    }

    // The answer: quick handlers on this connection's thread, the others on their lane's threads
    // (the connection resumes on its strand when they are done), admitted while the lane has room
    // and held in it, by `ticket`, until the caller has written the answer. Nothing when the
    // client went before the handler began.
    asio::awaitable<std::optional<Response>> answer(Connection& c, const Request& r, WorkLanes::Ticket& ticket) {
        const Runs runs = router.runs(r);
        if (runs == Runs::Quick) co_return router.dispatch(r);
        ticket = lanes->admit(runs);
        if (!ticket) co_return busy();
        auto task = dispatchIfWanted(c, r);
        co_return co_await asio::co_spawn(lanes->threads(runs), std::move(task), asio::use_awaitable);
    }

    // Writes an answer within the write limit. What fits in the socket's send buffer goes at once
    // (the socket is non-blocking); while the rest waits for the client to read, the connection
    // waits on its client as one between requests does, and may be taken back at the cap.
    asio::awaitable<boost::system::error_code> write(Connection& c, const Response& res, unsigned version, bool keepAlive,
                                                     bool head) {
        c.head.clear();
        appendResponseHead(c.head, res, version, keepAlive);
        // A response to HEAD carries the headers of the full answer and no body (RFC 9110 §9.3.2).
        const std::string_view body = head ? std::string_view() : res.body.view();
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
        c.expiresAfter(limits.writeTimeout);
        boost::system::error_code ec;
        const size_t sent = asio::write(c.socket, buffers, ec);
        if (ec != asio::error::would_block) co_return ec;
        if (!slots.waiting(c)) co_return asio::error::operation_aborted;
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
        rest.consume(sent);
        auto [wec, n] = co_await asio::async_write(c.socket, rest, kTuple);
        if (!slots.busy(c)) co_return asio::error::operation_aborted;
        co_return wec;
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

    // Answers with res and "Connection: close", closes the sending side and drops what the
    // client still sends for a short while.
    asio::awaitable<void> refuse(Connection& c, Response res) {
        const auto wec = co_await write(c, res, 11, false, false);
        if (!wec) co_await drain(c);
    }
    asio::awaitable<void> refuse(Connection& c, unsigned status, const char* message) {
        co_await refuse(c, Response::error(status, message));
    }

    // The bytes a request's body may take: its length, or the cap when it comes in chunks.
    size_t bodyBytes(const Parser& parser) const {
        if (const auto length = parser.content_length()) return static_cast<size_t>(*length);
        return parser.chunked() ? limits.maxBodyBytes : 0;
    }

    // Reads a request head. What the socket holds already is taken without waiting (the socket
    // is non-blocking), so a client that sent its request at once is never counted as waiting;
    // only while the head must wait for more bytes may the connection be taken back at the cap.
    // A new connection's head must be done within the head limit of its accept; a kept-alive one
    // may idle until the next request's first byte, from which the same limit runs.
    // operation_aborted when the connection was taken back.
    asio::awaitable<boost::system::error_code> readHead(Connection& c, beast::flat_buffer& buffer, Parser& parser,
                                                        bool first) {
        boost::system::error_code ec;
        http::read_header(c.socket, buffer, parser, ec);
        if (ec == asio::error::would_block) {
            if (!slots.waiting(c)) co_return asio::error::operation_aborted;
            if (!first && buffer.size() == 0 && !parser.got_some()) {
                c.expiresAfter(limits.idleTimeout);
                auto [rec, n] = co_await c.socket.async_read_some(buffer.prepare(kFirstReadBytes), kTuple);
                if (rec) co_return rec;
                buffer.commit(n);
            }
            if (!first) c.expiresAfter(limits.headTimeout);
            auto [aec, an] = co_await http::async_read_header(c.socket, buffer, parser, kTuple);
            ec = aec;
        } else if (!first) {
            c.expiresAfter(limits.headTimeout);
        }
        if (!slots.busy(c)) co_return asio::error::operation_aborted;
        co_return ec;
    }

    // Whether the client has sent bytes beyond the request being answered: it did not wait for
    // the answer (a client that does cannot have sent them yet).
    static bool sentMore(Connection& c, const beast::flat_buffer& buffer) {
        if (buffer.size() > 0) return true;
        boost::system::error_code ec;
        return c.socket.available(ec) > 0;
    }

    // How reading a body ended: the body is whole, or the connection ends, after `refusal` when
    // there is one.
    struct BodyRead {
        bool whole = false;
        std::optional<Response> refusal;
    };
    static BodyRead refuseWith(const Refusal& refusal) {
        return BodyRead{false, Response::error(refusal.status, refusal.message)};
    }

    // Reads the rest of the body, charging the budget as it arrives: at each step for what the
    // body holds and one read buffer more, doubling. Every bodyWindow must bring
    // minBodyBytesPerWindow or the end of the body, else the watchdog closes the connection.
    // The parser takes one part at a time (a chunk's line, or data), so every chunk's line and
    // the trailer section are checked (chunkFramingFault): those it has taken, and what it leaves
    // in the buffer while it waits for a line's end, which might never come.
    asio::awaitable<BodyRead> readBody(Connection& c, beast::flat_buffer& buffer, Parser& parser, BodyShare& share) {
        const size_t announced = bodyBytes(parser);
        std::string& body = parser.get().body();
        size_t windowStart = 0;
        c.expiresAfter(limits.bodyWindow);
        parser.eager(false);
        bool tookChunkLine = false;
        auto onChunkLine = [&tookChunkLine](uint64_t, std::string_view, boost::system::error_code&) {
            tookChunkLine = true;
        };
        parser.on_chunk_header(onChunkLine);
        for (;;) {
            if (share.size() < announced && body.size() + kReadBufferBytes > share.size()) {
                const size_t want = std::min(announced, std::max(share.size() * 2, body.size() + kReadBufferBytes));
                if (!share.growTo(want)) co_return BodyRead{false, busy()};
                body.reserve(want);
            }
            const std::string_view offered(static_cast<const char*>(buffer.data().data()), buffer.size());
            boost::system::error_code ec;
            tookChunkLine = false;
            const size_t used = parser.put(buffer.data(), ec);
            const bool waits = ec == http::error::need_more;
            if (tookChunkLine || (waits && parser.chunked())) {
                const std::string_view framing = tookChunkLine ? offered.substr(0, used) : offered.substr(used);
                if (const auto refusal = chunkFramingFault(framing, limits.maxHeadBytes)) co_return refuseWith(*refusal);
            }
            buffer.consume(used);
            if (parser.is_done()) co_return BodyRead{true, std::nullopt};
            if (body.size() - windowStart >= limits.minBodyBytesPerWindow) {
                windowStart = body.size();
                c.expiresAfter(limits.bodyWindow);
            }
            if (ec == http::error::body_limit) co_return BodyRead{false, Response::error(413, "request body too large")};
            if (const auto refusal = malformed(ec)) co_return refuseWith(*refusal);
            if (ec && !waits) co_return BodyRead{};
            if (!waits && buffer.size() > 0) continue;  // the next part is there already
            // As much as Beast's own reads take: the room the buffer has already, at least 512 bytes.
            // Read 16 KiB at a time, the load test's 1,500 held bodies grew together faster and took
            // the core's peak from 45 MB to 60-90 MB.
            const size_t room = beast::read_size(buffer, kReadBufferBytes);
            // Full only with the last chunk's line and its trailer section, each within the limit.
            if (room == 0) co_return BodyRead{false, Response::error(431, "request header fields too large")};
            auto [rec, n] = co_await c.socket.async_read_some(buffer.prepare(room), kTuple);
            if (rec) co_return BodyRead{};  // the end of the stream before the body's, a time-out or a reset
            buffer.commit(n);
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
        Connection& c = *conn;
        // However the session ends (an exception, or its context going away), its slot is freed
        // before the connection can go.
        struct LeaveSlots {
            serve::ConnectionSlots& slots;
            Connection& c;
            ~LeaveSlots() { slots.leave(c); }
        } leaveSlots{slots, c};
        beast::flat_buffer buffer(kReadBufferBytes);
        boost::system::error_code nbec;
        c.socket.non_blocking(true, nbec);
        c.expiresAfter(limits.headTimeout);
        // Answers in a row written while the client had sent more already.
        size_t sentAhead = 0;
        for (bool first = true;; first = false) {
            Parser parser;
            parser.header_limit(static_cast<uint32_t>(limits.maxHeadBytes));
            parser.body_limit(limits.maxBodyBytes);
            const auto ec = co_await readHead(c, buffer, parser, first);
            // Taken back to make room while the head came in: the request is dropped with it.
            if (ec == asio::error::operation_aborted) break;
            if (ec == http::error::header_limit) {
                co_await refuse(c, 431, "request header fields too large");
                break;
            }
            if (ec == http::error::body_limit) {
                co_await refuse(c, 413, "request body too large");
                break;
            }
            if (const auto refusal = malformed(ec)) {
                co_await refuse(c, refusal->status, refusal->message);
                break;
            }
            if (ec) break;  // end of stream, time-out or reset
            if (const auto refusal = framingFault(parser.get().base(), parser.get().version())) {
                co_await refuse(c, refusal->status, refusal->message);
                break;
            }
            BodyShare share(budget);
            BodyRead body = co_await readBody(c, buffer, parser, share);
            if (!body.whole) {
                parser.get().body() = std::string();
                share.reset();
                if (body.refusal) co_await refuse(c, std::move(*body.refusal));
                break;
            }
            BeastRequest req = parser.release();
            Response res;
            WorkLanes::Ticket ticket;  // the request's place in its lane, until it is answered
            if (!allowed(req)) {
                res = Response::error(403, "forbidden");
            } else {
                // However long the handler takes (a connect builds the tunnel first), the limits
                // on what the client sends and takes do not run meanwhile.
                c.noDeadline();
                const Request request = toRequest(req);
                std::optional<Response> made = co_await answer(c, request, ticket);
                if (!made) break;  // the client has gone: there is nobody to answer
                res = std::move(*made);
            }
            req.body() = std::string();
            share.reset();
            sentAhead = sentMore(c, buffer) ? sentAhead + 1 : 0;
            const bool keepAlive = req.keep_alive() && sentAhead < limits.maxPipelined;
            const auto wec = co_await write(c, res, req.version(), keepAlive, req.method() == http::verb::head);
            if (wec || !keepAlive) break;
        }
        c.end();
    }

    void wakeAcceptLoops() {
        if (closing.load()) return;
        for (auto& accepting : loops) accepting->loop.wake();
    }

    // Each connection on a strand of its own, its watchdog beside its session.
    serve::AcceptSteps<Connection> acceptSteps(AcceptLoop& accepting) {
        return {
            .executor =
                [this, &accepting] {
                    asio::io_context& home = accepting.servesItsOwn ? accepting.home
                                                                    : *ioc[accepting.nextContext++ % ioc.size()];
                    return asio::any_io_executor(asio::make_strand(home));
                },
            .make =
                [](tcp::socket socket) {
                    prepareAcceptedSocket(socket);
                    return std::make_shared<Connection>(std::move(socket));
                },
            .start =
                [this](std::shared_ptr<Connection> conn) {
                    live.fetch_add(1);
                    auto executor = conn->socket.get_executor();
                    asio::co_spawn(executor, watch(conn), logException);
                    asio::co_spawn(executor, session(std::move(conn)), [this](std::exception_ptr e) {
                        logException(e);
                        live.fetch_sub(1);
                    });
                },
        };
    }
};

HttpServer::HttpServer(const Router& router, ServerLimits limits) : impl_(std::make_unique<Impl>(router, limits)) {}

HttpServer::~HttpServer() {
    stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    if (impl_->lanes) impl_->lanes->join();
}

Status HttpServer::listen(const config::ListenAddress& address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return Error("listen " + address.ip + ": " + ec.message());
    const tcp::endpoint ep(ip, address.port);
    auto& acc = impl_->acceptor;
    if (acc.open(ep.protocol(), ec); ec) return Error("listen: " + ec.message());
    prepareListenSocket(acc);
    // Closed with an error code of its own: the bind's or the listen's is the one to tell.
    boost::system::error_code closed;
    if (acc.bind(ep, ec); ec) {
        acc.close(closed);
        return Error("listen tcp " + address.ip + ":" + std::to_string(address.port) + ": " + ec.message());
    }
    if (acc.listen(asio::socket_base::max_listen_connections, ec); ec) {
        acc.close(closed);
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

size_t HttpServer::waitingConnections() const { return impl_->slots.waitingCount(); }

size_t HttpServer::bodyBytesInFlight() const { return impl_->budget.used(); }

size_t HttpServer::admitted(Runs runs) const { return impl_->lanes ? impl_->lanes->admitted(runs) : 0; }

uint64_t HttpServer::dropped() const { return impl_->dropped.load(); }

void HttpServer::start(size_t ioThreads, size_t handlerThreads) {
    const ServerLimits& l = impl_->limits;
    impl_->lanes.emplace(LaneLimits{std::max<size_t>(handlerThreads, 1), l.changesAdmitted}, l.connectionLane, l.bulkLane);
    while (impl_->ioc.size() < std::max<size_t>(ioThreads, 1)) impl_->ioc.push_back(std::make_unique<asio::io_context>(1));
    bool shared = true;
    for (size_t i = 1; i < impl_->ioc.size() && shared; ++i) {
        auto listener = std::make_unique<tcp::acceptor>(*impl_->ioc[i]);
        shared = shareListenSocket(impl_->acceptor, *listener);
        if (shared) impl_->sharedAcceptors.push_back(std::move(listener));
    }
    if (shared) {
        for (size_t i = 0; i < impl_->ioc.size(); ++i) {
            tcp::acceptor& listener = i == 0 ? impl_->acceptor : *impl_->sharedAcceptors[i - 1];
            impl_->loops.push_back(std::make_unique<Impl::AcceptLoop>(*impl_->ioc[i], listener, impl_->slots, true));
        }
    } else {
        impl_->sharedAcceptors.clear();
        impl_->loops.push_back(
            std::make_unique<Impl::AcceptLoop>(*impl_->ioc.front(), impl_->acceptor, impl_->slots, false));
    }
    for (auto& accepting : impl_->loops) {
        asio::co_spawn(accepting->loop.executor(), accepting->loop.run(impl_->acceptSteps(*accepting)), logException);
    }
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
    impl_->closing.store(true);
    for (auto& accepting : impl_->loops) {
        asio::post(accepting->loop.executor(), [&loop = accepting->loop] { loop.close(); });
    }
    if (impl_->loops.empty()) {  // never started
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
    }
    for (auto& context : impl_->ioc) context->stop();
    if (impl_->lanes) impl_->lanes->stop();
    impl_->stopCv.notify_all();
}

}  // namespace zelk::api
