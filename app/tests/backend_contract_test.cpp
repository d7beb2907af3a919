// The maker's web API client and the outside lookups against the built cloudsim over HTTPS:
// sign-in, refresh rotation, signed reports (accepted, refused, banned), notifications, health,
// metrics, and the faults cloudsim can play.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/backend_api_service.h"
#include "app/services/outside_http.h"
#include "app/services/usage_signature.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/memory_stores.h"
#include "app/tests/support/qt_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::CloudsimProcess;
using test::run;

// One installation of the app: its stores and a client of the cloud.
struct Installation {
    // Each installation has its own in-memory preference and secure stores, so two installations
    // against one cloudsim keep separate install ids, secrets and tokens. limits defaults to an
    // empty OutsideLimits; FaultsCloudsimPlays passes a short total to bound a stalled route.
    Installation(const CloudsimProcess& cloud, OutsideLimits limits = {}) {
        BackendApiOptions o;
        o.apiBaseUrl = cloud.baseUrl();
        o.preferences = &prefs;
        o.secureStore = &secure;
        o.limits = limits;
        // The service keeps pointers to prefs and secure. Because service is declared after them,
        // it is destroyed first, so those pointers stay valid for the service's whole life.
        service = std::make_unique<BackendApiService>(o);
    }
    test::MemoryPreferenceStore prefs;
    test::MemorySecureStore secure;
    std::unique_ptr<BackendApiService> service;
};

// One connected report. Its latencyMs of 30 is the value NotificationsHealthAndMetrics expects
// cloudsim to average into the Frankfurt metric.
UsageReport frankfurtReport() {
    UsageReport r;
    r.rxBytes = 4'000'000;
    r.txBytes = 1'000'000;
    r.connected = true;
    r.serverName = QStringLiteral("Germany / Frankfurt");
    r.serverAddress = QStringLiteral("127.0.0.1:443");
    r.protocol = QStringLiteral("VLESS");
    r.speedMbps = 2.67;
    r.latencyMs = 30.0;
    r.jitterMs = 2.0;
    r.lossPct = 0.0;
    return r;
}

// Returns an empty list when the log cannot be opened, so the comparison fails instead of the test
// crashing. Empty lines, such as the one after the final newline, are dropped.
QStringList logLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
}

class Contract : public ::testing::Test {
protected:
    // Both calls run in the fixture constructor, before each test body starts cloudsim and sends
    // HTTPS requests.
    Contract() {
        test::qtApp();
        test::trustDevelopmentCa();
    }
    // The log sits in the per-test temporary directory, so each test reads only the lines its own
    // cloudsim wrote.
    QString requestsLog() const { return _dir.path() + "/requests.log"; }

    QTemporaryDir _dir;
};

TEST_F(Contract, SignInReportAndSignOut) {
    CloudsimProcess cloud({"--requests-log", requestsLog()});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    Installation app(cloud);

    // A refused login gives nullopt. The log below records it as a 401 between the anonymous init
    // and the successful login.
    EXPECT_EQ(run(app.service->login("demo@zelkvpn.com", "wrong")), std::nullopt);
    const auto tokens = run(app.service->login("demo@zelkvpn.com", "demo"));
    ASSERT_TRUE(tokens.has_value());
    EXPECT_TRUE(app.service->hasSession());
    EXPECT_TRUE(tokens->expires.has_value());

    const auto me = run(app.service->getMe());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ((*me)["email"], "demo@zelkvpn.com");
    const json::Json devices = run(app.service->getDevices());
    ASSERT_EQ(devices.size(), 1u);
    // The one device the account lists is this installation: its install_id matches the one the
    // service stored in preferences.
    EXPECT_EQ(devices[0]["install_id"], app.prefs.values["zelk_install_id"].toString().toStdString());

    EXPECT_EQ(run(app.service->reportUsage(frankfurtReport())), UsageReportResult::ok);
    // An empty report is accepted too, and it is logged on the account route like the full one.
    EXPECT_EQ(run(app.service->reportUsage(UsageReport{})), UsageReportResult::ok);
    run(app.service->logout());
    EXPECT_FALSE(app.service->hasSession());
    // Reporting still works after logout; the log shows this report on the anonymous route.
    EXPECT_EQ(run(app.service->reportUsage(frankfurtReport())), UsageReportResult::ok);

    // The signed-in reports went to the account route, the last one to the anonymous route;
    // the log names no token.
    const QStringList log = logLines(requestsLog());
    // The whole sequence is compared exactly, status codes included, so an extra retry or a
    // missing request fails here.
    EXPECT_EQ(log,
              (QStringList{"POST /api/anon/init 200", "POST /api/auth/login 401", "POST /api/auth/login 200",
                           "GET /api/me 200", "GET /api/devices 200", "POST /api/usage/report 200",
                           "POST /api/usage/report 200", "POST /api/auth/logout 200", "POST /api/usage/report-anon 200"}));
}

TEST_F(Contract, RefreshTokensRotate) {
    CloudsimProcess cloud;
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    Installation app(cloud);
    ASSERT_TRUE(run(app.service->login("demo@zelkvpn.com", "demo")).has_value());
    // Kept both to check that the refresh below rotates it and to replay it afterwards.
    const QString firstRefresh = app.secure.at("zelk_refresh");

    // An access token the service no longer knows: one refresh, and the request goes again.
    app.secure.values["zelk_access"] = "stale";
    EXPECT_TRUE(run(app.service->getMe()).has_value());
    const QString secondRefresh = app.secure.at("zelk_refresh");
    // A successful refresh replaces the refresh token as well, not only the access token.
    EXPECT_NE(secondRefresh, firstRefresh);
    EXPECT_NE(app.secure.at("zelk_access"), "stale");

    // The spent refresh token is refused, and the stored tokens stay as they were.
    app.secure.values["zelk_access"] = "stale";
    // Restoring the spent refresh token replays it, so the refresh is refused and getMe has
    // nothing to retry with.
    app.secure.values["zelk_refresh"] = firstRefresh;
    EXPECT_FALSE(run(app.service->getMe()).has_value());
    EXPECT_EQ(app.secure.at("zelk_refresh"), firstRefresh);
    EXPECT_EQ(app.secure.at("zelk_access"), "stale");
}

TEST_F(Contract, AServiceThatRefusesFreshTokensIsAskedTwiceAtMost) {
    // With --access-ttl 0, cloudsim refuses even the access token that was just refreshed, as the
    // second 401 below shows.
    CloudsimProcess cloud({"--access-ttl", "0", "--requests-log", requestsLog()});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    Installation app(cloud);
    ASSERT_TRUE(run(app.service->login("demo@zelkvpn.com", "demo")).has_value());
    EXPECT_FALSE(run(app.service->getMe()).has_value());
    // mid(2) skips the anonymous init and the login. The remaining lines show one refresh and one
    // retry, then no further refresh after the second 401, so the client cannot loop.
    EXPECT_EQ(logLines(requestsLog()).mid(2),
              (QStringList{"GET /api/me 401", "POST /api/auth/refresh 200", "GET /api/me 401"}));
}

TEST_F(Contract, ReportsSignedWithAnotherSecretAreRefusedAndBannedInstallationsAreTold) {
    const QString bannedId = QStringLiteral("00112233-4455-6677-8899-aabbccddeeff");
    CloudsimProcess cloud({"--ban", bannedId});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();

    Installation app(cloud);
    // The first report succeeds with the secret the service received, so the error that follows
    // comes only from the overwritten secret.
    ASSERT_EQ(run(app.service->reportUsage(frankfurtReport())), UsageReportResult::ok);
    app.secure.values["zelk_device_secret"] = "not the secret the service gave";
    EXPECT_EQ(run(app.service->reportUsage(frankfurtReport())), UsageReportResult::error);

    Installation banned(cloud);
    // The id is set before this installation sends anything, so its report goes out under the id
    // passed to --ban.
    banned.prefs.values["zelk_install_id"] = bannedId;
    EXPECT_EQ(run(banned.service->reportUsage(frankfurtReport())), UsageReportResult::banned);
}

// Reports put on the wire by hand: the service takes a genuine one once, and refuses it
// changed after signing or sent again.
TEST_F(Contract, TamperedAndReplayedReportsAreRefused) {
    CloudsimProcess cloud;
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    Installation app(cloud);
    const std::optional<QString> anon = run(app.service->ensureAnon());
    ASSERT_TRUE(anon.has_value());

    const UsageReport report = frankfurtReport();
    json::Json body = report.toJson();
    const int64_t ts = QDateTime::currentSecsSinceEpoch();
    const QString nonce = QStringLiteral("AAECAwQFBgcICQoL");
    // The same signing function the service uses builds the text from the install id, ts, nonce
    // and report, keyed with the device secret obtained by ensureAnon. tampered copies the signed
    // fields but changes tx_bytes, so its sig no longer matches.
    const QString text = usageSignedText(app.prefs.values["zelk_install_id"].toString(), ts, nonce, report);
    body["ts"] = ts;
    body["nonce"] = nonce.toStdString();
    body["sig"] = hmacSha256Hex(app.secure.at("zelk_device_secret"), text).toStdString();
    json::Json tampered = body;
    tampered["tx_bytes"] = 1;

    // Posts the payload directly with sendOutside, bypassing BackendApiService, and returns
    // "status body" so each case is a single string comparison.
    auto post = [&](const json::Json& payload) {
        OutsideRequest r;
        r.method = "POST";
        r.url = QUrl(cloud.baseUrl().toString() + "/api/usage/report-anon");
        r.headers = {qMakePair(QByteArray("Content-Type"), QByteArray("application/json")),
                     qMakePair(QByteArray("X-Anon-Token"), anon->toUtf8())};
        r.body = QByteArray::fromStdString(payload.dump());
        const OutsideAnswer a = run(sendOutside(r));
        return std::to_string(a.status) + " " + a.body.trimmed().toStdString();
    };
    // The genuine body must still be accepted after the tampered one, so a refused signature does
    // not spend the nonce. Sending body twice with the same nonce gives 200, then 409.
    EXPECT_EQ(post(tampered), R"(403 {"error":"invalid signature"})");
    EXPECT_EQ(post(body), R"(200 {"ok":true})");
    EXPECT_EQ(post(body), R"(409 {"error":"replayed report"})");
}

TEST_F(Contract, NotificationsHealthAndMetrics) {
    // Only Frankfurt is marked degraded; Amsterdam is expected to stay ok.
    CloudsimProcess cloud({"--health", "Germany / Frankfurt=degraded"});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    Installation app(cloud);

    const json::Json notifications = run(app.service->getNotifications());
    ASSERT_FALSE(notifications.empty());
    // Only the presence of each member in the first notification is checked, not its value.
    for (const char* member : {"id", "title", "message", "format", "importance", "dismissible"}) {
        EXPECT_TRUE(notifications[0].contains(member)) << member;
    }

    std::map<std::string, std::string> status;
    for (const auto& h : run(app.service->getServerHealth()))
        status[h["server_name"].get<std::string>()] = h["status"].get<std::string>();
    EXPECT_EQ(status["Germany / Frankfurt"], "degraded");
    EXPECT_EQ(status["Netherlands / Amsterdam"], "ok");

    // Returns -1 when Frankfurt is absent from the metrics, which the ASSERT_GT below then
    // rejects.
    auto frankfurtLatency = [&] {
        const json::Json metrics = run(app.service->getServerMetrics());
        for (const auto& m : metrics) {
            if (m["server_name"] == "Germany / Frankfurt") return m["avg_latency_ms"].get<double>();
        }
        return -1.0;
    };
    const double before = frankfurtLatency();
    ASSERT_GT(before, 0);
    ASSERT_EQ(run(app.service->reportUsage(frankfurtReport())), UsageReportResult::ok);
    // The doubles are compared for exact equality with the mean of the old value and the report's
    // 30.0. For example, 40 before gives (40 + 30) / 2 = 35.
    EXPECT_EQ(frankfurtLatency(), (before + 30.0) / 2);
}

TEST_F(Contract, FaultsCloudsimPlays) {
    // --stall leaves the health route unanswered, and --fail answers the metrics route with 503.
    CloudsimProcess cloud({"--stall", "/api/servers/health", "--fail", "/api/servers/metrics=503"});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    OutsideLimits shortLimits;
    // A 500 ms total bounds the whole request, so the stalled health call gives up and yields an
    // empty array instead of waiting.
    shortLimits.total = 500ms;
    Installation impatient(cloud, shortLimits);
    EXPECT_EQ(run(impatient.service->getServerHealth()), json::Json::array());
    // This second installation uses default limits. A 503 also yields an empty array, while
    // notifications, which no fault touches, still come back.
    Installation app(cloud);
    EXPECT_EQ(run(app.service->getServerMetrics()), json::Json::array());
    EXPECT_FALSE(run(app.service->getNotifications()).empty());
}

TEST_F(Contract, AddressLookups) {
    CloudsimProcess cloud;
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    OutsideRequest address;
    // cloudsim also answers the public-address lookup at its root, reporting the loopback address
    // the request came from.
    address.url = QUrl(cloud.baseUrl().toString() + "/?format=json");
    const OutsideAnswer ip = run(sendOutside(address));
    EXPECT_EQ(ip.status, 200);
    EXPECT_EQ(ip.body, QByteArray("{\"ip\":\"127.0.0.1\"}\n"));

    OutsideRequest country;
    // The country lookup for an address. Its body is trimmed before comparison, so surrounding
    // whitespace does not matter.
    country.url = QUrl(cloud.baseUrl().toString() + "/127.0.0.1/country/");
    const OutsideAnswer code = run(sendOutside(country));
    EXPECT_EQ(code.status, 200);
    EXPECT_EQ(code.body.trimmed(), QByteArray("NL"));
}

}  // namespace
}  // namespace zelk::app
