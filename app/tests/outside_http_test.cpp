// The bounds of every request to an outside service, against scripted HTTPS replies.

#include <gtest/gtest.h>

#include <QTcpServer>

#include "app/services/outside_http.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

class OutsideHttp : public ::testing::Test {
protected:
    OutsideHttp() { test::trustDevelopmentCa(); }

    OutsideAnswer get(const QString& path, OutsideLimits limits = {}) {
        OutsideRequest r;
        r.url = QUrl(_server.baseUrl().toString() + path);
        return run(sendOutside(r, limits));
    }

    FakeCore _server{FakeCore::Transport::https};
};

TEST_F(OutsideHttp, GivesAnyStatusWithItsBodyAndSendsHeadersAsGiven) {
    _server.on("POST", "/thing", FakeReply::json(404, R"({"error":"nope"})"));
    OutsideRequest r;
    r.method = "POST";
    r.url = QUrl(_server.baseUrl().toString() + "/thing");
    r.headers = {{"X-First", "1"}, {"X-Second", "2"}};
    r.body = QByteArray("{}");
    const OutsideAnswer a = run(sendOutside(r));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, QByteArray(R"({"error":"nope"})"));
    EXPECT_EQ(a.failure, OutsideFailure::none);

    const auto requests = _server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.headers.at("x-first"), "1");
    EXPECT_EQ(sent.headers.at("x-second"), "2");
    EXPECT_EQ(sent.headers.at("accept-encoding"), "identity");
    EXPECT_EQ(sent.body, "{}");
}

TEST_F(OutsideHttp, RequestsToOneHostShareAConnectionAndNothingElse) {
    FakeReply withCookie = FakeReply::json(200, "{}");
    withCookie.headers = {{"Set-Cookie", "session=secret; Path=/"}};
    _server.on("GET", "/first", withCookie);
    _server.on("GET", "/second", FakeReply::json(200, "{}"));
    EXPECT_EQ(get("/first").status, 200);
    EXPECT_EQ(get("/second").status, 200);
    EXPECT_EQ(get("/second").status, 200);

    // One connection, so one TLS handshake, for the three requests.
    EXPECT_EQ(_server.connections(), 1);
    const auto requests = _server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.headers.count("cookie"), 0u) << r.target;

    // Another host gets a connection of its own.
    FakeCore other{FakeCore::Transport::https};
    other.on("GET", "/x", FakeReply::json(200, "{}"));
    OutsideRequest r;
    r.url = QUrl(other.baseUrl().toString() + "/x");
    EXPECT_EQ(run(sendOutside(r)).status, 200);
    EXPECT_EQ(other.connections(), 1);
    EXPECT_EQ(_server.connections(), 1);
}

TEST_F(OutsideHttp, ARedirectIsTheAnswerAndIsNeverFollowed) {
    FakeCore elsewhere{FakeCore::Transport::https};
    elsewhere.on("GET", "/landing", FakeReply::json(200, "{}"));
    _server.on("GET", "/moved", FakeReply::redirect(elsewhere.baseUrl().toString().toStdString() + "/landing"));
    const OutsideAnswer a = get("/moved");
    EXPECT_EQ(a.status, 307);
    EXPECT_FALSE(a.isSuccess());
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST_F(OutsideHttp, Limits) {
    _server.on("GET", "/stall", FakeReply::json(200, "{}").after(60s));
    _server.on("GET", "/big", FakeReply::json(200, std::string(2000, 'x')));
    _server.on("GET", "/fits", FakeReply::json(200, std::string(1000, 'x')));
    // No length: the body runs until the connection closes.
    _server.on("GET", "/endless",
               FakeReply::garbage("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x')));

    OutsideLimits shortTotal;
    shortTotal.total = 300ms;
    const OutsideAnswer stalled = get("/stall", shortTotal);
    EXPECT_EQ(stalled.status, 0);
    EXPECT_EQ(stalled.failure, OutsideFailure::timeout);
    EXPECT_TRUE(stalled.error.contains("no answer within 300 ms")) << stalled.error.toStdString();

    OutsideLimits small;
    small.maxBodyBytes = 1000;
    EXPECT_EQ(get("/big", small).failure, OutsideFailure::tooLarge);
    EXPECT_EQ(get("/endless", small).failure, OutsideFailure::tooLarge);
    const OutsideAnswer fits = get("/fits", small);
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body.size(), 1000);
}

TEST_F(OutsideHttp, ConnectLimitCoversTheTlsHandshake) {
    // Listens, so the TCP connection is made, but never answers the TLS hello.
    test::qtApp();
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    OutsideRequest r;
    r.url = QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
    OutsideLimits limits;
    limits.connect = 300ms;
    const OutsideAnswer a = run(sendOutside(r, limits));
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.failure, OutsideFailure::connectTimeout);
}

TEST_F(OutsideHttp, RefusesAServerItDoesNotTrust) {
    _server.on("GET", "/", FakeReply::json(200, "{}"));
    qputenv("SSL_CERT_FILE", "/nonexistent/ca.pem");
    const OutsideAnswer a = get("/");
    test::trustDevelopmentCa();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.failure, OutsideFailure::network);
    EXPECT_EQ(_server.requests().size(), 0u);
}

}  // namespace
}  // namespace zelk::app
