#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/services/core_read_link.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

const QString kStats = QStringLiteral("/api/stats");

// The fake cores listen in this test program.
CoreListenerCheck trusted() { return CoreListenerCheck(test::thisProgram()); }

// "<status> <body>", or "raises <kind>".
std::string outcome(CoreReadLink& link, std::chrono::milliseconds limit = 30s) {
    try {
        const CoreAnswer a = run(link.get(kStats, limit));
        return std::to_string(a.status) + " " + a.body.toStdString();
    } catch (const CoreApiError& e) {
        return std::string("raises ") + failureName(e.failure());
    }
}

TEST(CoreReadLink, ReadsOverOneKeptConnection) {
    FakeCore core;
    core.on("GET", "/api/stats", FakeReply::json(200, R"({"bytes_sent":7})"));
    CoreReadLink link(core.baseUrl(), trusted());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(link), R"(200 {"bytes_sent":7})") << i;
    EXPECT_EQ(core.count("GET", "/api/stats"), 3);
    EXPECT_EQ(core.connections(), 1);
    EXPECT_EQ(link.connectionsOpened(), 1);
    const auto requests = core.requests();
    EXPECT_EQ(requests.back().headers.at("host"), "127.0.0.1:" + std::to_string(core.port()));
    EXPECT_EQ(requests.back().headers.count("connection"), 0u);
}

// A core that closes the kept connection as the next request arrives (its idle limit, a
// restart): the read is made once more over a new connection, never more.
TEST(CoreReadLink, AKeptConnectionClosedUnderTheRequestIsReplacedOnce) {
    FakeCore core;
    core.once("GET", "/api/stats", FakeReply::json(200, "{}"));
    core.once("GET", "/api/stats", FakeReply::closeWithoutAnswer());
    core.on("GET", "/api/stats", FakeReply::json(200, R"({"n":2})"));
    CoreReadLink link(core.baseUrl(), trusted());
    EXPECT_EQ(outcome(link), "200 {}");
    EXPECT_EQ(outcome(link), R"(200 {"n":2})");
    EXPECT_EQ(core.count("GET", "/api/stats"), 3);
    EXPECT_EQ(core.connections(), 2);

    // On a new connection a close is the answer: no second try.
    FakeCore dropping;
    dropping.on("GET", "/api/stats", FakeReply::closeWithoutAnswer());
    CoreReadLink fresh(dropping.baseUrl(), trusted());
    EXPECT_EQ(outcome(fresh), "raises socket");
    EXPECT_EQ(dropping.count("GET", "/api/stats"), 1);
}

// Read ahead, each answer is the one to the request sent at the read before; it waits in the
// socket and wakes nobody. A read that wants it now, a read of something else and an answer
// older than the read allows each throw the answer sent ahead away with its connection.
TEST(CoreReadLink, ReadingAheadLeavesEachAnswerInTheSocketUntilTheNextRead) {
    FakeCore core;
    for (int n = 1; n <= 3; ++n) core.once("GET", "/api/stats", FakeReply::json(200, std::to_string(n)));
    core.on("GET", "/api/stats", FakeReply::json(200, "9"));
    core.on("GET", "/api/status", FakeReply::json(200, "s"));
    CoreReadLink link(core.baseUrl(), trusted());
    auto ahead = [&](std::chrono::milliseconds oldest = 60s, const QString& path = kStats) {
        return run(link.get(path, 30s, ReadAhead::yes, oldest)).body.toStdString();
    };
    auto sentAheadIsAnswered = [&](int requests) {
        ASSERT_TRUE(test::spinUntil([&] { return core.answers() == requests; }));
        test::spinFor(50ms);  // turns of the event loop with the answer in the socket
    };

    EXPECT_EQ(ahead(), "1");  // asked and answered now; the second request goes ahead
    sentAheadIsAnswered(2);
    const int woken = link.wakeUps();
    EXPECT_EQ(ahead(), "2");
    sentAheadIsAnswered(3);
    EXPECT_EQ(ahead(), "3");
    EXPECT_EQ(link.wakeUps(), woken) << "an answer sent ahead woke the thread";
    EXPECT_EQ(link.connectionsOpened(), 1);

    sentAheadIsAnswered(4);
    EXPECT_EQ(outcome(link), "200 9");  // wanted now: asked anew
    EXPECT_EQ(link.connectionsOpened(), 2);
    EXPECT_EQ(ahead(), "9");
    sentAheadIsAnswered(7);
    EXPECT_EQ(ahead(0ms), "9");  // too old
    EXPECT_EQ(link.connectionsOpened(), 3);
    EXPECT_EQ(ahead(60s, QStringLiteral("/api/status")), "s");  // another request
    EXPECT_EQ(link.connectionsOpened(), 4);
    EXPECT_EQ(core.count("GET", "/api/stats"), 9);

    // The core closed the connection with a request sent ahead unanswered: asked again.
    FakeCore closing;
    closing.once("GET", "/api/stats", FakeReply::json(200, "1"));
    closing.once("GET", "/api/stats", FakeReply::closeWithoutAnswer());
    closing.on("GET", "/api/stats", FakeReply::json(200, "2"));
    CoreReadLink second(closing.baseUrl(), trusted());
    EXPECT_EQ(run(second.get(kStats, 30s, ReadAhead::yes)).body, "1");
    ASSERT_TRUE(test::spinUntil([&] { return closing.count("GET", "/api/stats") == 2; }));
    EXPECT_EQ(run(second.get(kStats, 30s, ReadAhead::yes)).body, "2");
    EXPECT_EQ(second.connectionsOpened(), 2);
}

// What the link reads of an answer, byte by byte (each sent as is, then the connection closes).
TEST(CoreReadLink, AnswersItReadsAndAnswersItRefuses) {
    const std::string over1MiB = "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n";
    // Heads of 16 KiB and one byte more, without the blank line that ends them.
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX: ";
    const std::string head16KiB = start + std::string(16 * 1024 - start.size(), 'h');
    struct Case {
        const char* name;
        std::string bytes;
        std::string result;
    };
    const Case cases[] = {
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "200 {}"},
        {"names in any case", "HTTP/1.1 500 Internal Server Error\r\ncontent-LENGTH:  3 \r\n\r\n{1}", "500 {1}"},
        {"no body", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "204 "},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "200 x"},
        {"not HTTP", "this is not HTTP\r\n\r\n", "raises protocol"},
        {"no status", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", "raises protocol"},
        {"interim", "HTTP/1.1 100 Continue\r\n\r\n", "raises protocol"},
        {"no length", "HTTP/1.1 200 OK\r\n\r\n{}", "raises protocol"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "raises protocol"},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -2\r\n\r\n{}", "raises protocol"},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "raises protocol"},
        {"over 1 MiB", over1MiB, "raises protocol"},
        {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(17 * 1024, 'a'), "raises protocol"},
        {"head of 16 KiB", head16KiB + "\r\n\r\n", "200 "},
        {"head over 16 KiB", head16KiB + "h\r\n\r\n", "raises protocol"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "raises socket"},
        {"nothing", "", "raises socket"},
    };
    for (const auto& c : cases) {
        FakeCore core;
        core.on("GET", "/api/stats", FakeReply::garbage(c.bytes));
        CoreReadLink link(core.baseUrl(), trusted());
        EXPECT_EQ(outcome(link), c.result) << c.name;
        EXPECT_EQ(core.count("GET", "/api/stats"), 1) << c.name;
    }
}

TEST(CoreReadLink, FailsWhenNobodyListensOrNoAnswerComes) {
    CoreReadLink nowhere(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort())));
    EXPECT_EQ(outcome(nowhere), "raises socket");
    EXPECT_EQ(outcome(nowhere), "raises socket");

    FakeCore core;
    core.once("GET", "/api/stats", FakeReply::json(200, "{}").after(5s));
    core.on("GET", "/api/stats", FakeReply::json(200, "{}"));
    CoreReadLink link(core.baseUrl(), trusted());
    EXPECT_EQ(outcome(link, 1s), "raises timeout");
    // The late answer of the abandoned connection is never taken for the next one's.
    EXPECT_EQ(outcome(link), "200 {}");
}

// A listener in this test program that answers the first request on its one connection with
// `start` and then bytes without end, as fast as they go, until the client closes the connection
// (or 1 GiB has gone).
class EndlessAnswer {
public:
    explicit EndlessAnswer(std::string start) : _start(std::move(start)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof where;
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(_listener, 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&where), &size);
        _port = ntohs(where.sin_port);
        _thread = std::thread([this] { serve(); });
    }
    ~EndlessAnswer() {
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }
    QUrl baseUrl() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_port)); }
    // The client closed the connection while bytes still came.
    bool closedByClient() const { return _closedByClient.load(); }

private:
    void serve() {
        const int c = ::accept(_listener, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char in[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, in, sizeof in, 0);
            if (n <= 0) break;
            request.append(in, size_t(n));
        }
        // The first bytes past `start` go with it, so they are there as soon as the answer is.
        const std::string more(64 << 10, 'a');
        if (::send(c, (_start + more).data(), _start.size() + more.size(), MSG_NOSIGNAL) <= 0) _closedByClient = true;
        while (_sent.load() < (1ll << 30)) {
            const ssize_t n = ::send(c, more.data(), more.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                _closedByClient = true;
                break;
            }
            _sent += n;
        }
        ::close(c);
    }

    std::string _start;
    int _listener = -1;
    uint16_t _port = 0;
    std::atomic<long long> _sent{0};
    std::atomic<bool> _closedByClient{false};
    std::thread _thread;
};

// An answer that does not end, in its head or past its body: the link reads what the answer may
// hold and no more, however fast the rest comes, and holds its limits at the most (16 KiB of head,
// 1 MiB of body, one piece read from the socket).
TEST(CoreReadLink, AnAnswerWithoutEndCostsItsLimits) {
    constexpr qsizetype kPiece = 16 * 1024;
    struct Case {
        const char* name;
        std::string start;
        std::string result;
        qsizetype held;  // at the most
    };
    const std::string mib = std::to_string(CoreAnswerReader::kBodyLimit);
    const Case cases[] = {
        {"endless head", "HTTP/1.1 200 OK\r\nX-Endless: ", "raises protocol", CoreAnswerReader::kHeadLimit + 4 + kPiece},
        {"endless header lines", "HTTP/1.1 200 OK\r\n", "raises protocol", CoreAnswerReader::kHeadLimit + 4 + kPiece},
        {"endless after a body of 1 MiB", "HTTP/1.1 200 OK\r\nContent-Length: " + mib + "\r\n\r\n",
         "200 " + std::string(size_t(CoreAnswerReader::kBodyLimit), 'a'), CoreAnswerReader::kBodyLimit + kPiece},
        {"endless after a small answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "200 {}", 2 * kPiece},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessAnswer endless(c.start);
        CoreReadLink link(endless.baseUrl(), trusted());
        const std::string got = outcome(link);
        EXPECT_EQ(got.substr(0, 64), c.result.substr(0, 64));
        EXPECT_EQ(got.size(), c.result.size());
        EXPECT_LE(link.peakHeld(), c.held);
        // The connection goes with the answer: bytes nobody asked for are not read on.
        EXPECT_TRUE(test::spinUntil([&] { return endless.closedByClient(); }));
    }
}

}  // namespace
}  // namespace zelk::app
