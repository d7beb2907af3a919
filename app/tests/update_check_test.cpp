// The update check against scripted HTTPS answers (the fake core in its TLS mode, standing in
// for the update server where cloudsim would not give the answer): every outcome the check
// reports, the signature forms it takes, the package URL rule, and the bounds of its requests.

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QTcpServer>

#include "app/services/app_version.h"
#include "app/services/endpoints.h"
#include "app/services/update_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "common/crypto/crypto.h"
#include "common/base/strings.h"
#include "common/encoding/encoding.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

// RFC 8032 §7.1, TEST 1 (the signing key) and TEST 2 (a key the app does not hold).
const char kSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char kPublicKey[] = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
const char kOtherSeedHex[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

const QString kManifestPath = QStringLiteral("/updates/zelkvpn-win/update.json");

crypto::Ed25519Signature sign(const std::string& body, const char* seedHex = kSeedHex) {
    crypto::Ed25519Seed seed{};
    const auto bytes = *encoding::hexDecode(seedHex);
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return crypto::ed25519Sign(seed, crypto::view(body));
}

std::string b64(const crypto::Ed25519Signature& s) { return encoding::base64Encode(s); }
std::string hex(const crypto::Ed25519Signature& s) { return encoding::hexEncode(s); }

class UpdateCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::trustDevelopmentCa();
        server = new FakeCore(FakeCore::Transport::https);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static QString url(const QString& path) { return server->baseUrl().toString() + path; }
    static std::vector<std::string> requests() {
        std::vector<std::string> targets;
        for (const auto& r : server->requests()) targets.push_back(r.target);
        return targets;
    }

    UpdateServiceOptions options() const {
        UpdateServiceOptions o;
        o.manifestUrl = QUrl(url(kManifestPath));
        o.updateHost = "localhost";
        o.publicKeyBase64 = kPublicKey;
        o.clock = const_cast<test::FakeClock*>(&_clock);
        return o;
    }

    std::string package(const std::string& version, const std::string& extra = R"(,"notes":"  Fixes & more  ")") const {
        return R"({"version":")" + version + R"(","url":")" + url("/updates/zelkvpn-win/pkg.zip").toStdString() +
               R"(","sha256":"00ff")" + extra + "}";
    }

    // Serves the manifest and, unless it is nullopt, the signature file's body.
    void offer(const std::string& manifest, const std::optional<std::string>& signature) const {
        server->on("GET", kManifestPath.toStdString(), FakeReply::json(200, manifest));
        server->on("GET", kManifestPath.toStdString() + ".sig",
                   signature ? FakeReply::json(200, *signature) : FakeReply::json(404, "not found"));
    }
    void offerSigned(const std::string& manifest) const { offer(manifest, b64(sign(manifest)) + "\n"); }

    static FakeCore* server;
    test::FakeClock _clock;
};

FakeCore* UpdateCheckTest::server = nullptr;

struct Outcome {
    std::optional<UpdateInfo> info;
    std::optional<QString> lastError;
};

Outcome check(UpdateService& service) {
    Outcome out;
    out.info = run(service.checkForUpdate());
    out.lastError = service.lastError();
    return out;
}

TEST_F(UpdateCheckTest, OutcomesOfSignedManifests) {
    const UpdateInfo newer{"2.0.0", "Fixes & more", false};
    struct Case {
        const char* name;
        std::function<std::string()> manifest;
        std::optional<UpdateInfo> info;
        std::optional<QString> lastError;
    };
    const std::string packageUrl = url("/updates/zelkvpn-win/pkg.zip").toStdString();
    const std::vector<Case> cases = {
        {"newer", [&] { return package("2.0.0"); }, newer, std::nullopt},
        {"newer by a two-digit part", [&] { return package("1.10.0", ""); }, UpdateInfo{"1.10.0", "", false}, std::nullopt},
        {"suffix dropped", [&] { return package(" 1.4.13-beta ", ""); }, UpdateInfo{"1.4.13-beta", "", false}, std::nullopt},
        {"equal", [&] { return package("1.4.12"); }, std::nullopt, std::nullopt},
        {"equal with a trailing zero part", [&] { return package("1.4.12.0"); }, std::nullopt, std::nullopt},
        {"older", [&] { return package("1.4.9"); }, std::nullopt, std::nullopt},
        {"letter first", [&] { return package("v9.0.0"); }, std::nullopt, std::nullopt},
        {"mandatory true", [&] { return package("2.0.0", R"(,"mandatory":true)"); }, UpdateInfo{"2.0.0", "", true},
         std::nullopt},
        {"mandatory as text", [&] { return package("2.0.0", R"(,"mandatory":"true")"); }, UpdateInfo{"2.0.0", "", false},
         std::nullopt},
        {"blank version", [&] { return package("  "); }, std::nullopt, QStringLiteral("invalid manifest")},
        {"no sha256", [&] { return R"({"version":"2.0.0","url":")" + packageUrl + R"("})"; }, std::nullopt,
         QStringLiteral("invalid manifest")},
        {"no url", [&] { return std::string(R"({"version":"2.0.0","sha256":"00"})"); }, std::nullopt,
         QStringLiteral("invalid manifest")},
        {"version of another type", [&] { return std::string(R"({"version":2,"url":"x","sha256":"00"})"); }, std::nullopt,
         QStringLiteral("network error")},
        {"an array", [&] { return std::string("[]"); }, std::nullopt, QStringLiteral("network error")},
        {"null", [&] { return std::string("null"); }, std::nullopt, QStringLiteral("network error")},
        {"not JSON", [&] { return std::string("{\"version\":"); }, std::nullopt, QStringLiteral("network error")},
        {"not UTF-8", [&] { return std::string("{\"version\":\"2.0.0\",\"notes\":\"\xff\"}"); }, std::nullopt,
         QStringLiteral("network error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offerSigned(c.manifest());
        UpdateService service(options());
        const Outcome out = check(service);
        EXPECT_EQ(out.info, c.info);
        EXPECT_EQ(out.lastError, c.lastError);
    }
}

TEST_F(UpdateCheckTest, PackageUrlMustPassTheSameRuleAsTheUpdater) {
    const char* allowed[] = {"https://localhost/updates/pkg.zip", "https://localhost:1/updates/a/b.zip",
                             "HTTPS://localhost/updates/pkg.zip"};
    const char* blocked[] = {"http://localhost/updates/pkg.zip",
                             "https://evil.example/updates/pkg.zip",
                             "https://localhost/downloads/pkg.zip",
                             "https://localhost/updates",
                             "https://localhost.evil/updates/x",
                             "https://user@evil.example/updates/x",
                             "not a url",
                             "https://localhost/%2E%2E/x/updates/",
                             " https://localhost/updates/pkg.zip"};
    for (const char* link : allowed) {
        offerSigned(std::string(R"({"version":"2.0.0","sha256":"00","url":")") + link + "\"}");
        UpdateService service(options());
        EXPECT_TRUE(run(service.checkForUpdate())) << link << ": " << service.lastError().value_or("").toStdString();
    }
    for (const char* link : blocked) {
        offerSigned(std::string(R"({"version":"2.0.0","sha256":"00","url":")") + link + "\"}");
        UpdateService service(options());
        EXPECT_EQ(check(service).lastError, QStringLiteral("blocked update url")) << link;
    }
}

TEST_F(UpdateCheckTest, SignatureForms) {
    const std::string manifest = package("2.0.0");
    const crypto::Ed25519Signature sig = sign(manifest);
    struct Case {
        std::optional<std::string> signature;  // nullopt: no signature file
        std::optional<QString> lastError;      // nullopt: the offer is accepted
    };
    std::string wrapped = b64(sig);
    wrapped.insert(40, "\r\n");
    const Case cases[] = {
        {b64(sig), std::nullopt},
        {"  " + b64(sig) + "\r\n", std::nullopt},
        {wrapped, std::nullopt},
        {hex(sig) + "\n", std::nullopt},
        {"0x" + hex(sig), std::nullopt},
        {toUpperAscii(hex(sig)), std::nullopt},
        {"0X" + hex(sig), QStringLiteral("invalid signature")},
        {hex(sig).substr(2), QStringLiteral("invalid signature")},
        {b64(sign(manifest, kOtherSeedHex)), QStringLiteral("invalid signature")},
        {"", QStringLiteral("invalid signature")},
        {"\xff\xfe", QStringLiteral("network error")},
        {std::nullopt, QStringLiteral("missing signature")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature.value_or("<none>"));
        offer(manifest, c.signature);
        UpdateService service(options());
        const Outcome out = check(service);
        EXPECT_EQ(out.lastError, c.lastError);
        EXPECT_EQ(out.info.has_value(), !c.lastError.has_value());
    }
}

TEST_F(UpdateCheckTest, OneChangedByteFailsTheSignatureBeforeTheJsonIsRead) {
    const std::string manifest = package("2.0.0");
    std::string changed = manifest;
    changed[changed.find("2.0.0")] = '3';
    offer(changed, b64(sign(manifest)));
    UpdateService service(options());
    EXPECT_EQ(check(service).lastError, QStringLiteral("invalid signature"));
    // Not even JSON: still the signature that fails.
    offer("{", b64(sign(manifest)));
    EXPECT_EQ(check(service).lastError, QStringLiteral("invalid signature"));
}

TEST_F(UpdateCheckTest, EachFetchCarriesAFreshTimeQueryAndLastErrorResets) {
    offer(package("2.0.0"), "");
    UpdateServiceOptions o = options();
    o.manifestUrl = QUrl(url(kManifestPath + QStringLiteral("?channel=beta")));
    UpdateService service(o);
    const size_t before = requests().size();
    EXPECT_EQ(check(service).lastError, QStringLiteral("invalid signature"));
    const std::string t = "?t=" + std::to_string(_clock.now().toMSecsSinceEpoch());
    const auto seen = requests();
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before], "/updates/zelkvpn-win/update.json" + t);
    EXPECT_EQ(seen[before + 1], "/updates/zelkvpn-win/update.json.sig" + t);

    offerSigned(package("2.0.0"));
    EXPECT_TRUE(run(service.checkForUpdate()));
    EXPECT_EQ(service.lastError(), std::nullopt);
}

TEST_F(UpdateCheckTest, RefusalsBeforeAnyRequest) {
    offerSigned(package("2.0.0"));
    const size_t before = requests().size();
    struct Case {
        QString runningVersion;
        QString manifestUrl;
        QString lastError;
    };
    const Case cases[] = {
        {QStringLiteral("beta"), url(kManifestPath), QStringLiteral("invalid local version")},
        {QStringLiteral("0.0.0"), url(kManifestPath), QStringLiteral("invalid local version")},
        {QString(), QStringLiteral("http://localhost:%1").arg(server->port()) + kManifestPath,
         QStringLiteral("blocked manifest url")},
        {QString(), url(QStringLiteral("/zelkvpn-win/update.json")), QStringLiteral("blocked manifest url")},
        {QString(), QStringLiteral("https://127.0.0.1:%1").arg(server->port()) + kManifestPath,
         QStringLiteral("blocked manifest url")},
    };
    for (const Case& c : cases) {
        UpdateServiceOptions o = options();
        o.runningVersion = c.runningVersion;
        o.manifestUrl = QUrl(c.manifestUrl);
        UpdateService service(o);
        const Outcome out = check(service);
        EXPECT_EQ(out.info, std::nullopt);
        EXPECT_EQ(out.lastError, c.lastError) << c.manifestUrl.toStdString();
    }
    EXPECT_EQ(requests().size(), before);
}

TEST_F(UpdateCheckTest, ServerAnswersAndStallsWithinTheBounds) {
    const std::string manifest = package("2.0.0");
    offerSigned(manifest);
    const std::string path = kManifestPath.toStdString();
    server->on("GET", "/updates/redirect.json", FakeReply::redirect(url(kManifestPath).toStdString(), 302));
    server->on("GET", "/updates/to-http.json", FakeReply::redirect("http://localhost:1" + path, 301));
    server->on("GET", "/updates/stall.json", FakeReply::json(200, manifest).after(60s));
    server->on("GET", "/updates/broken.json", FakeReply::closeWithoutAnswer());
    QTcpServer silent;  // accepts connections and never says a word, not even TLS
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    struct Case {
        const char* name;
        QString manifestUrl;
        QString lastError;
    };
    const Case cases[] = {
        {"not found", url(QStringLiteral("/updates/zelkvpn-win/none.json")), QStringLiteral("HTTP 404")},
        // A redirect is the answer; it is never followed, not even to the same host.
        {"redirect", url(QStringLiteral("/updates/redirect.json")), QStringLiteral("HTTP 302")},
        {"redirect to http", url(QStringLiteral("/updates/to-http.json")), QStringLiteral("HTTP 301")},
        {"no answer", url(QStringLiteral("/updates/stall.json")), QStringLiteral("network error")},
        {"closed without an answer", url(QStringLiteral("/updates/broken.json")), QStringLiteral("network error")},
        {"never completes TLS", QStringLiteral("https://localhost:%1").arg(silent.serverPort()) + kManifestPath,
         QStringLiteral("network error")},
        {"nobody listening", QStringLiteral("https://localhost:%1").arg(test::closedLoopbackPort()) + kManifestPath,
         QStringLiteral("network error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateServiceOptions o = options();
        o.manifestUrl = QUrl(c.manifestUrl);
        // Short limits end the stalls; any limit that passes gives the same outcome.
        if (c.lastError == QStringLiteral("network error")) o.fetchLimits = {.connect = 1s, .total = 2s};
        UpdateService service(o);
        EXPECT_EQ(check(service).lastError, c.lastError);
    }
}

TEST_F(UpdateCheckTest, AnswersOverTheSizeCapAreRefused) {
    // A signed manifest whose notes make it larger than the cap.
    offerSigned(package("2.0.0", R"(,"notes":")" + std::string(4096, 'x') + "\""));
    UpdateServiceOptions o = options();
    o.fetchLimits.maxBodyBytes = 4000;
    UpdateService service(o);
    EXPECT_EQ(check(service).lastError, QStringLiteral("network error"));
    o.fetchLimits.maxBodyBytes = 8000;
    UpdateService roomy(o);
    EXPECT_TRUE(run(roomy.checkForUpdate()));
}

TEST(UpdateServiceDefaults, TheBuildsServerAndTheSharedRunningVersion) {
    test::FakeClock clock;
    UpdateService service({.appDir = QStringLiteral("/opt/zelk"), .clock = &clock});
    const QStringList args = service.updaterArguments(true);
    ASSERT_EQ(args.size(), 10);
    EXPECT_EQ(args[1], QString::fromLatin1(endpoints::kUpdateBaseUrl) + kManifestPath +
                           QStringLiteral("?t=%1").arg(clock.now().toMSecsSinceEpoch()));
    EXPECT_TRUE(args[1].startsWith(QStringLiteral("https://") + QString::fromLatin1(endpoints::kUpdateHost)));
    EXPECT_EQ(args[9], QString::fromLatin1(kAppVersion));
    EXPECT_EQ(QString::fromLatin1(kAppVersion), QStringLiteral("1.4.12"));
}

}  // namespace
}  // namespace zelk::app
