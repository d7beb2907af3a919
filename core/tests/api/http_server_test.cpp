#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <future>
#include <thread>
#include <stdexcept>

#include "common/test_support/eventually.h"
#include "core/api/http_server.h"
#include "core/tests/support/http_client.h"

namespace zelk::api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::eventually;
using testing::HttpCall;

constexpr size_t kBigAnswer = 32 << 20;

// The server with a small router and a body cap of 1 KiB, on a free port.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { start(ServerLimits{1024}); }
    void start(ServerLimits limits) {
        server_.reset();
        router_ = Router();
        router_.add("/echo", "POST", [](const Request& r) {
            json::Json body = json::Json::object();
            body["body"] = r.body;
            body["query"] = r.query;
            return Response::json(200, body);
        });
        router_.add("/ping", "GET", [](const Request&) { return Response::text(200, "pong"); });
        // More than any socket buffers hold: a client that does not read leaves it half sent.
        router_.add("/big", "GET", [](const Request&) { return Response::text(200, std::string(kBigAnswer, 'b')); });
        // Longer to answer than the limits on what a client sends and takes in most tests.
        router_.add("/long", "POST", [](const Request& r) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            return Response::text(200, "made " + r.body);
        });
        router_.add("/throw", "GET", [](const Request&) -> Response { throw std::runtime_error("boom"); });
        router_.add("/slow", "GET", [this](const Request&) {
            releasedWait_.wait();
            return Response::text(200, "slow done");
        });
        router_.add("/slow", "POST", [this](const Request& r) {
            releasedWait_.wait();
            return Response::text(200, "slow done " + r.body);
        });
        // A bulk read that holds the bulk lane's thread until released, and a connect that answers
        // at once.
        router_.add(
            "/read", "GET",
            [this](const Request&) {
                reads_.fetch_add(1);
                releasedWait_.wait();
                return Response::text(200, "read");
            },
            Runs::Bulk);
        router_.add(
            "/switch", "POST", [](const Request&) { return Response::text(200, "switched"); }, Runs::Connection);
        // A quick handler that holds its I/O thread until released.
        router_.add(
            "/stall", "GET",
            [this](const Request&) {
                stalled_.set_value();
                releasedWait_.wait();
                return Response::text(200, "stall done");
            },
            Runs::Quick);
        server_ = std::make_unique<HttpServer>(router_, limits);
        ASSERT_TRUE(server_->listen({"127.0.0.1", 0}));
        port_ = server_->port();
        server_->start(2, 2);
    }
    void TearDown() override {
        if (!released_) release_.set_value();
        server_.reset();
    }

    Router router_;
    std::unique_ptr<HttpServer> server_;
    uint16_t port_ = 0;
    std::promise<void> release_;
    std::shared_future<void> releasedWait_ = release_.get_future().share();
    bool released_ = false;
    std::promise<void> stalled_;
    std::atomic<int> reads_{0};
};

std::string rawExchange(uint16_t port, const std::string& request) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(reply), ec);  // until the server closes
    return reply;
}

TEST_F(HttpServerTest, SecondListenerOnTheSamePortFails) {
    Router other;
    HttpServer second(other);
    EXPECT_FALSE(second.listen({"127.0.0.1", port_}));
}

TEST_F(HttpServerTest, RoutesMethodsAndKeepAlive) {
    const auto replies = testing::httpCallsOnOneConnection(
        port_,
        {HttpCall{"HEAD", "/ping", "", {}}, HttpCall{"get", "/ping", "", {}}, HttpCall{"GET", "/ping?x=1", "", {}},
         HttpCall{"POST", "/echo?a=b", "{}", {}}, HttpCall{"GET", "/ping/", "", {}}, HttpCall{"GET", "/throw", "", {}}});
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[0].status, 405u);
    EXPECT_EQ(replies[0].body, "");  // HEAD: headers only, the connection stays usable
    EXPECT_EQ(replies[1].status, 405u);
    EXPECT_EQ(replies[1].body, "{\"error\":\"method not allowed\"}\n");
    EXPECT_EQ(replies[1].headers.at("content-type"), "application/json");
    EXPECT_EQ(replies[2].body, "pong");
    EXPECT_EQ(replies[3].body, "{\"body\":\"{}\",\"query\":\"a=b\"}\n");
    EXPECT_EQ(replies[4].status, 404u);
    EXPECT_EQ(replies[5].status, 500u);
    EXPECT_EQ(replies[5].body, "{\"error\":\"internal error\"}\n");
}

TEST_F(HttpServerTest, HostAndOriginChecks) {
    const std::string own = "127.0.0.1:" + std::to_string(port_);
    const std::string local = "localhost:" + std::to_string(port_);
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
    };
    const Case cases[] = {
        {{}, 200},
        {{{"Host", local}}, 200},
        {{{"Host", "LOCALHOST:" + std::to_string(port_)}}, 200},
        {{{"Host", "127.0.0.1:1"}}, 403},
        {{{"Host", "attacker.example:" + std::to_string(port_)}}, 403},
        {{{"Host", ""}}, 403},
        {{{"Origin", "http://" + own}}, 200},
        {{{"Origin", "http://" + local}}, 200},
        {{{"Origin", "https://" + own}}, 403},
        {{{"Origin", "http://attacker.example"}}, 403},
        {{{"Origin", "null"}}, 403},
    };
    for (const auto& c : cases) {
        const auto reply = testing::httpCall(port_, HttpCall{"GET", "/ping", "", c.headers});
        EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "{\"error\":\"forbidden\"}\n");
        }
    }
}

TEST_F(HttpServerTest, BodyCap) {
    const auto atLimit = testing::httpPost(port_, "/echo", std::string(1024, 'x'));
    EXPECT_EQ(atLimit.status, 200u);
    const auto over = testing::httpPost(port_, "/echo", std::string(1025, 'x'));
    EXPECT_EQ(over.status, 413u);
    // Refused from the header alone, while the client is still sending.
    const std::string reply = rawExchange(port_, "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                                     "\r\nContent-Length: 50000000\r\n\r\n" + std::string(4096, 'x'));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
}

TEST_F(HttpServerTest, IdleConnectionIsClosed) {
    ServerLimits limits{1024, std::chrono::milliseconds(300)};
    limits.headTimeout = std::chrono::milliseconds(300);
    start(limits);
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1:") + std::to_string(port_)));
    std::string reply;
    boost::system::error_code ec;
    const auto start = std::chrono::steady_clock::now();
    asio::read(s, asio::dynamic_buffer(reply), ec);  // the server hangs up; no answer to half a request
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(reply.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpServerTest, SlowHandlerDoesNotHoldOthers) {
    auto slow = std::async(std::launch::async, [this] { return testing::httpGet(port_, "/slow"); });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::httpGet(port_, "/ping").body, "pong");
    release_.set_value();
    released_ = true;
    EXPECT_EQ(slow.get().body, "slow done");
}

// Each I/O thread accepts for itself: while one is held by a handler, the other still takes new
// connections and answers them (no thread hands accepted connections to the others).
TEST_F(HttpServerTest, EveryIoThreadAccepts) {
    auto stall = std::async(std::launch::async, [this] { return testing::httpGet(port_, "/stall"); });
    stalled_.get_future().wait();
    for (int i = 0; i < 4; ++i) {
        auto ping = std::async(std::launch::async, [this] { return testing::httpGet(port_, "/ping"); });
        const bool answered = ping.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!answered) {  // the ping's connection is served once the stall ends
            release_.set_value();
            released_ = true;
        }
        ASSERT_TRUE(answered) << "connection " << i;
        EXPECT_EQ(ping.get().body, "pong");
    }
    release_.set_value();
    released_ = true;
    EXPECT_EQ(stall.get().body, "stall done");
}

// A connection that has sent text and reads the answer when asked.
struct Client {
    Client(asio::io_context& ioc, uint16_t port, const std::string& text) : socket(ioc) {
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        send(text);
    }
    void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
    // Everything until the server closes.
    std::string reply() {
        std::string out;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(out), ec);
        return out;
    }
    // Whether anything arrives within a moment (never, while the server holds the connection back).
    bool answersWithin(std::chrono::milliseconds wait) {
        socket.non_blocking(true);
        const auto until = std::chrono::steady_clock::now() + wait;
        char c = 0;
        boost::system::error_code ec;
        while (std::chrono::steady_clock::now() < until) {
            if (socket.read_some(asio::buffer(&c, 1), ec) > 0 || (ec && ec != asio::error::would_block)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        socket.non_blocking(false);
        return false;
    }
    // Whether bytes wait to be read (nothing is taken).
    bool hasBytes() {
        char c = 0;
        return ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
    tcp::socket socket;
};

std::string request(uint16_t port, const std::string& method, const std::string& target, const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
           extra;
}

// Past the connection cap the next connection waits in the listen queue, and is served once one
// of those before it ends.
TEST_F(HttpServerTest, ConnectionsPastTheCapWait) {
    start(ServerLimits{1024, std::chrono::seconds(30), 2});
    asio::io_context ioc;
    Client first(ioc, port_, request(port_, "GET", "/slow", "\r\n"));
    Client second(ioc, port_, request(port_, "GET", "/slow", "\r\n"));
    ASSERT_TRUE(eventually([&] { return server_->liveConnections() == 2; }));
    Client third(ioc, port_, request(port_, "GET", "/ping", "\r\n"));
    EXPECT_FALSE(third.answersWithin(std::chrono::milliseconds(300)));
    EXPECT_EQ(server_->liveConnections(), 2u);
    release_.set_value();
    released_ = true;
    EXPECT_NE(first.reply().find("slow done"), std::string::npos);
    EXPECT_NE(second.reply().find("slow done"), std::string::npos);
    EXPECT_NE(third.reply().find("pong"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return server_->liveConnections() == 0; }));
}

// The head and body limits bound what the client sends, not the server's own work: a handler
// that takes longer than both still answers, with or without a body.
TEST_F(HttpServerTest, AHandlerSlowerThanTheClientsLimitsStillAnswers) {
    ServerLimits limits{1024, std::chrono::seconds(60)};
    limits.headTimeout = std::chrono::seconds(1);
    limits.bodyWindow = std::chrono::seconds(1);
    start(limits);
    auto get = std::async(std::launch::async, [this] { return testing::httpGet(port_, "/slow"); });
    auto post = std::async(std::launch::async, [this] { return testing::httpPost(port_, "/slow", "{}"); });
    ASSERT_TRUE(eventually([&] { return server_->liveConnections() == 2; }));
    // Both requests are in the handlers; their limits pass while they work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    release_.set_value();
    released_ = true;
    EXPECT_EQ(get.get().body, "slow done");
    EXPECT_EQ(post.get().body, "slow done {}");
}

// Bodies being read take from one budget: a request whose body does not fit answers 503 at once,
// a request without a body is served all the same, and the budget comes back with the answers.
TEST_F(HttpServerTest, BodiesInFlightShareOneBudget) {
    ServerLimits limits{1024, std::chrono::seconds(30), 256, 2048};
    limits.bodyWindow = std::chrono::seconds(60);  // the held bodies stall on purpose
    start(limits);
    asio::io_context ioc;
    const std::string held = request(port_, "POST", "/echo", "Content-Length: 1000\r\n\r\n") + std::string(999, 'x');
    Client first(ioc, port_, held);
    Client second(ioc, port_, held);
    ASSERT_TRUE(eventually([&] { return server_->bodyBytesInFlight() == 2000; }));

    const std::string busy =
        Client(ioc, port_, request(port_, "POST", "/echo", "Content-Length: 100\r\n\r\n") + std::string(100, 'y')).reply();
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    EXPECT_NE(busy.find("{\"error\":\"server busy\"}"), std::string::npos) << busy;
    // A body in chunks reserves the whole cap.
    const std::string chunked = Client(ioc, port_,
                                       request(port_, "POST", "/echo", "Transfer-Encoding: chunked\r\n\r\n") +
                                           "1\r\nz\r\n0\r\n\r\n")
                                    .reply();
    EXPECT_EQ(chunked.rfind("HTTP/1.1 503", 0), 0u) << chunked;
    EXPECT_EQ(testing::httpGet(port_, "/ping").body, "pong");

    first.send("x");
    second.send("x");
    EXPECT_NE(first.reply().find(std::string(1000, 'x')), std::string::npos);
    EXPECT_NE(second.reply().find(std::string(1000, 'x')), std::string::npos);
    EXPECT_TRUE(eventually([&] { return server_->bodyBytesInFlight() == 0; }));
    EXPECT_EQ(testing::httpPost(port_, "/echo", std::string(1024, 'y')).status, 200u);
    EXPECT_EQ(server_->bodyBytesInFlight(), 0u);
}

// Reads until text has arrived; false when the connection ends first.
bool readUntil(Client& c, const std::string& text) {
    std::string got;
    boost::system::error_code ec;
    while (got.find(text) == std::string::npos) {
        char buf[512];
        const size_t n = c.socket.read_some(asio::buffer(buf), ec);
        if (ec) return false;
        got.append(buf, n);
    }
    return true;
}

// Sends piece every `every` (nothing when empty) until the server ends the connection: what it
// sent back meanwhile, or nothing when the connection still stands after 30 s.
std::optional<std::string> untilEnded(Client& c, const std::string& piece = "",
                                      std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    while (std::chrono::steady_clock::now() < until) {
        if (!piece.empty()) {
            boost::system::error_code ec;
            asio::write(c.socket, asio::buffer(piece), ec);
        }
        pollfd p{c.socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(every.count())) <= 0) continue;
        // Everything there is: a connection closed under a large answer still delivers what
        // the server had sent of it.
        for (;;) {
            char buf[64 << 10];
            const ssize_t n = ::recv(c.socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) return got;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    return std::nullopt;
}

std::string keptAliveGet(uint16_t port, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// At the connection cap, clients that hold connections without a complete request (new ones
// before their first byte or within their head, kept-alive ones between requests) or without
// taking their answer cannot keep a new client out: each new one closes the connection that has
// waited longest.
TEST_F(HttpServerTest, HeldConnectionsAtTheCapMakeRoom) {
    struct Case {
        const char* what;
        size_t cap;
        bool keptAlive;       // the held connection had one request answered
        std::string sent;     // what the held connection sends (after that request)
        bool unread = false;  // it asks for a large answer and reads none of it
    };
    const Case cases[] = {
        {"before the first byte", 3, false, ""},
        {"within the head", 2, false, "GET /ping HTTP/1.1\r\nX-Slow: "},
        {"kept alive between requests", 4, true, ""},
        {"not taking its answer", 3, false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerLimits limits{1024, std::chrono::seconds(60), c.cap};
        limits.headTimeout = std::chrono::seconds(60);
        limits.writeTimeout = std::chrono::seconds(60);
        start(limits);
        asio::io_context ioc;
        std::vector<std::unique_ptr<Client>> held;
        for (size_t k = 0; k < c.cap; ++k) {
            held.push_back(std::make_unique<Client>(ioc, port_, c.unread ? keptAliveGet(port_, "/big") : c.sent));
            if (c.keptAlive) {
                held.back()->send(keptAliveGet(port_, "/ping"));
                ASSERT_TRUE(readUntil(*held.back(), "pong"));
            }
            // One at a time, so the order in which they began to wait is known (an unread answer
            // has begun to arrive: the server waits for it to be taken, not for the request).
            ASSERT_TRUE(eventually(
                [&] { return server_->waitingConnections() == k + 1 && (!c.unread || held.back()->hasBytes()); }));
        }
        // Each new client is served at once and then waits on its kept-alive connection, the
        // newest of all; the held connections go, longest waiting first.
        std::vector<std::unique_ptr<Client>> fresh;
        for (size_t k = 0; k < c.cap; ++k) {
            fresh.push_back(std::make_unique<Client>(ioc, port_, keptAliveGet(port_, "/ping")));
            EXPECT_TRUE(readUntil(*fresh.back(), "pong")) << k;
            const std::optional<std::string> rest = untilEnded(*held[k]);
            ASSERT_TRUE(rest) << k;
            // What the server had sent of its answer before the connection went, and no more.
            if (c.unread) {
                EXPECT_LT(rest->size(), kBigAnswer) << k;
            } else {
                EXPECT_EQ(*rest, "") << k;
            }
        }
        EXPECT_TRUE(eventually([&] { return server_->liveConnections() == c.cap; }));
    }
}

// A client that asks and does not read loses its connection once its answer has waited the write
// limit. One that sends many requests ahead gets the answers to the first of them, the last one
// saying that the connection closes; one that reads each answer before it asks again is not cut
// short.
TEST_F(HttpServerTest, ClientsThatDoNotTakeTheirAnswers) {
    ServerLimits limits{1024, std::chrono::seconds(60)};
    limits.writeTimeout = std::chrono::milliseconds(1500);
    start(limits);
    asio::io_context ioc;
    Client unread(ioc, port_, keptAliveGet(port_, "/big"));
    // It waits on its client as an idle one would, until the write limit ends it.
    ASSERT_TRUE(eventually([&] { return server_->waitingConnections() == 1; }));
    EXPECT_TRUE(eventually([&] { return server_->liveConnections() == 0; }));
    const std::optional<std::string> sent = untilEnded(unread);
    ASSERT_TRUE(sent);
    EXPECT_LT(sent->size(), kBigAnswer);

    std::string ahead;
    for (int k = 0; k < 20; ++k) ahead += keptAliveGet(port_, "/ping");
    const std::string replies = Client(ioc, port_, ahead).reply();
    size_t answers = 0;
    for (size_t at = replies.find("HTTP/1.1 200"); at != std::string::npos; at = replies.find("HTTP/1.1 200", at + 1)) {
        ++answers;
    }
    EXPECT_EQ(answers, limits.maxPipelined) << replies;
    // Only the last answer says so.
    const size_t close = replies.find("Connection: close");
    EXPECT_NE(close, std::string::npos) << replies;
    EXPECT_GT(close, replies.rfind("HTTP/1.1 200")) << replies;

    std::vector<HttpCall> inTurn(20, HttpCall{"GET", "/ping", "", {}});
    const auto kept = testing::httpCallsOnOneConnection(port_, inTurn);
    ASSERT_EQ(kept.size(), inTurn.size());
    for (const auto& r : kept) EXPECT_EQ(r.body, "pong");
}

// The limits on what the client sends and takes do not run while a handler works: an answer that
// takes longer than any of them to make still reaches the client.
TEST_F(HttpServerTest, HandlersMayTakeLongerThanTheClientLimits) {
    ServerLimits limits{1024, std::chrono::milliseconds(300)};
    limits.headTimeout = limits.bodyWindow = limits.writeTimeout = std::chrono::milliseconds(300);
    start(limits);
    EXPECT_EQ(testing::httpPost(port_, "/long", "it").body, "made it");
}

// A request head must be complete within the head limit, however it trickles; an oversized one
// answers 431.
TEST_F(HttpServerTest, HeadLimits) {
    ServerLimits limits{1024, std::chrono::seconds(60)};
    limits.headTimeout = std::chrono::milliseconds(1500);
    limits.maxHeadBytes = 2048;
    start(limits);
    asio::io_context ioc;
    // A header line every 50 ms: it keeps coming, the head never ends.
    Client slow(ioc, port_, "GET /ping HTTP/1.1\r\n");
    EXPECT_EQ(untilEnded(slow, "X-Slow: 1\r\n"), "");

    const std::string big = request(port_, "GET", "/ping", "X-Big: " + std::string(3000, 'b') + "\r\n\r\n");
    const std::string reply = Client(ioc, port_, big).reply();
    EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"error\":\"request header fields too large\"}"), std::string::npos) << reply;
    EXPECT_EQ(testing::httpGet(port_, "/ping").body, "pong");
}

// A body is charged as it arrives, so clients that only announce large bodies take almost
// nothing from the budget and others' bodies are still read; a body that arrives too slowly
// loses its connection and its share.
TEST_F(HttpServerTest, BodiesAreChargedAsTheyArrive) {
    constexpr size_t kAnnounced = 1 << 20;
    ServerLimits limits{kAnnounced, std::chrono::seconds(60), 256, 4 * kAnnounced};
    limits.minBodyBytesPerWindow = 64 << 10;
    limits.bodyWindow = std::chrono::milliseconds(1500);
    start(limits);
    asio::io_context ioc;
    const std::string announce = request(port_, "POST", "/echo",
                                         "Content-Length: " + std::to_string(kAnnounced) + "\r\n\r\n");
    std::vector<std::unique_ptr<Client>> announcers;
    for (int k = 0; k < 6; ++k) announcers.push_back(std::make_unique<Client>(ioc, port_, announce));
    auto trickler = std::make_unique<Client>(ioc, port_, announce + std::string(100, 't'));
    ASSERT_TRUE(eventually([&] { return server_->liveConnections() == 7 && server_->bodyBytesInFlight() > 0; }));
    EXPECT_LT(server_->bodyBytesInFlight(), kAnnounced);

    const auto posted = testing::httpPost(port_, "/echo", std::string(1000, 'y'));
    EXPECT_EQ(posted.status, 200u) << posted.body;

    // The trickler keeps sending, far below the rate, until it is cut off; the announcers go too.
    EXPECT_EQ(untilEnded(*trickler, std::string(10, 't')), "");
    for (auto& a : announcers) EXPECT_EQ(untilEnded(*a), "");
    EXPECT_TRUE(eventually([&] { return server_->bodyBytesInFlight() == 0 && server_->liveConnections() == 0; }));
}

// Hangs up (the sending side, which is what the server sees of a close) and waits until the
// server's system has taken the end of the stream: the client's side has its acknowledgement.
void hangUp(Client& c) {
    ASSERT_EQ(::shutdown(c.socket.native_handle(), SHUT_WR), 0);
    EXPECT_TRUE(eventually([&] {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(c.socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
               info.tcpi_state == TCP_FIN_WAIT2;
    }));
}

// Whether this machine's TCP table still lists the server's side of the connection from the
// client's port: a reset takes it out as soon as the server's system has taken the reset.
bool serverSideListed(uint16_t server, uint16_t client) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned localIp = 0, localPort = 0, remoteIp = 0, remotePort = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X", &localIp, &localPort, &remoteIp, &remotePort) == 4 &&
            localPort == server && remotePort == client) {
            return true;
        }
    }
    return false;
}

// Closes the connection with a reset (SO_LINGER with no time: close() sends RST instead of the
// end of the stream) and waits until the server's system has taken it.
void resetConnection(Client& c, uint16_t server) {
    const uint16_t client = c.socket.local_endpoint().port();
    c.socket.set_option(asio::socket_base::linger(true, 0));
    c.socket.close();
    EXPECT_TRUE(eventually([&] { return !serverSideListed(server, client); }));
}

// Bulk work is bounded per connection and in all. The bulk lane's one thread holds a read; a
// connection that sent two requests at once has one of them in the lane; the lane takes four at
// once and refuses the next at once (503, with Retry-After). Reads whose clients reset their
// connections before their turn never run, also after the end of the stream; the read of a
// client that only ended its sending side runs and is answered. A connect on its own lane, and a
// quick answer, are given all the while.
TEST_F(HttpServerTest, BulkWorkIsBoundedAndDroppedWhenItsClientGoes) {
    ServerLimits limits{1024};
    limits.bulkLane = {1, 4};
    start(limits);
    asio::io_context ioc;
    Client twice(ioc, port_, keptAliveGet(port_, "/read") + request(port_, "GET", "/read", "\r\n"));
    ASSERT_TRUE(eventually([&] { return reads_.load() == 1; }));
    Client resetting(ioc, port_, request(port_, "GET", "/read", "\r\n"));
    Client endingThenResetting(ioc, port_, request(port_, "GET", "/read", "\r\n"));
    Client ending(ioc, port_, request(port_, "GET", "/read", "\r\n"));
    ASSERT_TRUE(eventually([&] { return server_->admitted(Runs::Bulk) == 4; }));

    const std::string refused = Client(ioc, port_, request(port_, "GET", "/read", "\r\n")).reply();
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("{\"error\":\"server busy\"}"), std::string::npos) << refused;
    EXPECT_EQ(testing::httpPost(port_, "/switch", "").body, "switched");
    EXPECT_EQ(testing::httpGet(port_, "/ping").body, "pong");
    EXPECT_EQ(server_->admitted(Runs::Bulk), 4u);

    resetConnection(resetting, port_);
    hangUp(endingThenResetting);
    resetConnection(endingThenResetting, port_);
    hangUp(ending);
    release_.set_value();
    released_ = true;
    const std::string both = twice.reply();
    EXPECT_EQ(both.find("HTTP/1.1 200"), 0u) << both;
    EXPECT_NE(both.find("HTTP/1.1 200", 1), std::string::npos) << both;
    const std::string answered = ending.reply();
    EXPECT_EQ(answered.rfind("HTTP/1.1 200", 0), 0u) << answered;
    EXPECT_NE(answered.find("\r\n\r\nread"), std::string::npos) << answered;
    EXPECT_TRUE(eventually([&] { return server_->admitted(Runs::Bulk) == 0; }));
    EXPECT_EQ(server_->dropped(), 2u);
    EXPECT_EQ(reads_.load(), 3);
    EXPECT_EQ(testing::httpGet(port_, "/read").body, "read");
}

// A client that says how long it waits for its answer (the app's X-Zelk-Give-Up-After) has its
// request dropped unrun once that time has passed before the handler's turn comes; one whose time
// has not passed, or that names none, is answered.
TEST_F(HttpServerTest, WorkTheClientHasGivenUpOnIsNeverRun) {
    ServerLimits limits{1024};
    limits.bulkLane = {1, 4};
    start(limits);
    asio::io_context ioc;
    Client holding(ioc, port_, request(port_, "GET", "/read", "\r\n"));
    ASSERT_TRUE(eventually([&] { return reads_.load() == 1; }));
    Client gaveUp(ioc, port_, request(port_, "GET", "/read", "X-Zelk-Give-Up-After: 1\r\n\r\n"));
    Client waits(ioc, port_, request(port_, "GET", "/read", "X-Zelk-Give-Up-After: 600000\r\n\r\n"));
    Client odd(ioc, port_, request(port_, "GET", "/read", "X-Zelk-Give-Up-After: soon\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server_->admitted(Runs::Bulk) == 4; }));
    // Past the one millisecond the first of them waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release_.set_value();
    released_ = true;
    EXPECT_EQ(holding.reply().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(gaveUp.reply(), "");
    EXPECT_EQ(waits.reply().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(odd.reply().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(server_->dropped(), 1u);
    EXPECT_EQ(reads_.load(), 3);
}

}  // namespace
}  // namespace zelk::api
