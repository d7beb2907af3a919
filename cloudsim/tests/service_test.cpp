// cloudsim's routes on the service object: who may do what, the usage report's signature,
// clock and nonce checks, token rotation, the update files and the fault options.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "cloudsim/service.h"
#include "common/base/strings.h"
#include "common/encoding/encoding.h"
#include "common/update/signature.h"

namespace zelk::cloudsim {
namespace {

// A fixed clock in Unix seconds; every service starts at it and tests move it by changing now_.
constexpr int64_t kNow = 1'700'000'000;

// A scratch folder removed at the end of the test.
class ScratchDir {
public:
    // The pid keeps folders of different test processes apart and the counter keeps two folders of
    // one process apart.
    ScratchDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("cloudsim-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    // remove_all with an error_code reports failures there instead of throwing from the
    // destructor.
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // A function-local static counts folders across all ScratchDir objects of the process.
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

// Reads a whole file byte for byte; a file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test gets a CloudService built from options_, a clock read from now_ and tokens numbered
// tok1, tok2 and so on, so token values are predictable.
class Cloud : public ::testing::Test {
protected:
    // Called again after changing options_ to build a fresh service, since Accounts, ReportChecker
    // and the update offer get their option values at construction; 17443 is the port the update
    // manifest's URL names.
    void start() {
        service_ = std::make_unique<CloudService>(
            options_, 17443, json::Json(), [this] { return now_; }, [this] { return "tok" + std::to_string(++tokens_); });
    }
    void SetUp() override { start(); }

    Response call(const std::string& method, const std::string& target, const std::string& body = "",
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
        Request r;
        r.method = method;
        const size_t q = target.find('?');
        r.path = target.substr(0, q);
        if (q != std::string::npos) r.query = target.substr(q + 1);
        r.body = body;
        r.headers = std::move(headers);
        r.peer = "127.0.0.1";
        return service_->handle(r);
    }
    // Dereferences without a check, so it is used only on bodies expected to be JSON.
    static json::Json parse(const Response& r) { return *json::parse(r.body); }

    // An anonymous identity: {anon_token, device_secret}.
    json::Json anon(const std::string& installId) {
        // Every installation sends the same fingerprint; a non-200 answer is recorded as a test
        // failure.
        const Response r = call("POST", "/api/anon/init",
                                R"({"install_id":")" + installId + R"(","fingerprint":"windows"})");
        EXPECT_EQ(r.status, 200u) << r.body;
        return parse(r);
    }
    // Logs in with the default account, tying the session to the installation the anon token
    // names.
    json::Json login(const std::string& anonToken) {
        const Response r = call("POST", "/api/auth/login", R"({"email":"demo@zelkvpn.com","password":"demo"})",
                                {{"X-Anon-Token", anonToken}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return parse(r);
    }

    // A report signed as the client signs it.
    static json::Json signedReport(const std::string& installId, const std::string& secret, int64_t ts,
                                   const std::string& nonce, int64_t rx = 1000, int64_t tx = 500) {
        // The JSON carries the byte counts as numbers while the signed text carries them as
        // decimal strings, so both must hold the same values for the signature to match.
        json::Json report = {{"rx_bytes", rx},
                             {"tx_bytes", tx},
                             {"connected", true},
                             {"server_name", "Germany / Frankfurt"},
                             {"server_address", "127.0.0.1:443"},
                             {"protocol", "VLESS"},
                             {"speed_mbps", 4.5},
                             {"latency_ms", 20.0}};
        // The fields in the order signedText joins them: install id, timestamp, nonce, rx, tx,
        // server name, server address, protocol, connected.
        const SignedFields f{installId,       ts,      nonce, std::to_string(rx), std::to_string(tx), "Germany / Frankfurt",
                             "127.0.0.1:443", "VLESS", true};
        report["ts"] = ts;
        report["nonce"] = nonce;
        // sig is computed over the joined text rather than the JSON, so a member changed
        // afterwards, as in the tampered case, no longer matches.
        report["sig"] = expectedSignature(secret, signedText(f));
        return report;
    }

    Options options_;
    int64_t now_ = kNow;
    int tokens_ = 0;
    std::unique_ptr<CloudService> service_;
};

// The signature the client must send, checked against a value computed outside this code:
//   printf '%s' '0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|1700000000|AAECAwQFBgcICQoL|1048576|524288|Germany / Frankfurt|127.0.0.1:443|VLESS|1' |
//     openssl dgst -sha256 -hmac 'device-secret-for-tests'
// (OpenSSL 3.0.19), and the same for a disconnected report without server fields.
TEST(ReportSignature, MatchesTheOpensslVector) {
    // A connected report: the fields are joined with '|' in order and connected is written as 1.
    SignedFields f{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
                   1700000000,
                   "AAECAwQFBgcICQoL",
                   "1048576",
                   "524288",
                   "Germany / Frankfurt",
                   "127.0.0.1:443",
                   "VLESS",
                   true};
    EXPECT_EQ(signedText(f),
              "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|1700000000|AAECAwQFBgcICQoL|1048576|524288|Germany / "
              "Frankfurt|127.0.0.1:443|VLESS|1");
    EXPECT_EQ(expectedSignature("device-secret-for-tests", signedText(f)),
              "9bd6e753d5449357b3799053a85f35b7c6b721e7fe7826c5094ae97ad4db5b64");

    // A disconnected report keeps every place: the three empty server fields leave four adjacent
    // separators and connected is written as 0.
    SignedFields idle{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1700000000, "AAECAwQFBgcICQoL", "0", "0", "", "", "", false};
    EXPECT_EQ(signedText(idle), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|1700000000|AAECAwQFBgcICQoL|0|0||||0");
    EXPECT_EQ(expectedSignature("device-secret-for-tests", signedText(idle)),
              "b4df2293c67fe6b42f82b43fb824dafd2779d19fb2944cc52cb9b461325ca14c");
}

// The same install id gets the same anon token and device secret back; another id gets a different
// token.
TEST_F(Cloud, AnonymousIdentityIsStableForAnInstallation) {
    const json::Json first = anon("install-1");
    EXPECT_FALSE(first["anon_token"].get<std::string>().empty());
    EXPECT_FALSE(first["device_secret"].get<std::string>().empty());
    EXPECT_EQ(anon("install-1"), first);
    EXPECT_NE(anon("install-2")["anon_token"], first["anon_token"]);

    for (const char* bad :
         {"", "[]", R"({"install_id":""})", R"({"install_id":7,"fingerprint":"windows"})", R"({"install_id":"x"})"}) {
        // Refused with 400: an empty body, a JSON array, an empty install_id, a numeric install_id
        // and a body with no fingerprint.
        EXPECT_EQ(call("POST", "/api/anon/init", bad).status, 400u) << bad;
    }
}

TEST_F(Cloud, ReportsAreCheckedForSignatureClockAndReplay) {
    const json::Json id = anon("install-1");
    const std::string token = id["anon_token"], secret = id["device_secret"];
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Anon-Token", token}};
    auto send = [&](const json::Json& report) {
        return call("POST", "/api/usage/report-anon", json::dumpCompact(report), headers);
    };

    // Each later report uses its own nonce, changed in the first letter, so a replay refusal never
    // hides the check a case is about.
    const json::Json good = signedReport("install-1", secret, kNow, "AAECAwQFBgcICQoL");
    // The first send is accepted; the identical second and third are refused as replays with 409.
    EXPECT_EQ(send(good).status, 200u);
    EXPECT_EQ(send(good).body, "{\"error\":\"replayed report\"}\n");
    EXPECT_EQ(send(good).status, 409u);

    json::Json tampered = signedReport("install-1", secret, kNow, "BAECAwQFBgcICQoL");
    tampered["rx_bytes"] = 999999;
    json::Json wrongKey = signedReport("install-1", "another secret", kNow, "CAECAwQFBgcICQoL");
    json::Json otherInstall = signedReport("install-2", secret, kNow, "DAECAwQFBgcICQoL");
    json::Json upperHex = signedReport("install-1", secret, kNow, "EAECAwQFBgcICQoL");
    upperHex["sig"] = toUpperAscii(upperHex["sig"].get<std::string>());
    json::Json renamed = signedReport("install-1", secret, kNow, "FAECAwQFBgcICQoL");
    renamed["server_name"] = "Netherlands / Amsterdam";
    // Tampering, a wrong key, another installation, upper-case hex and a renamed server all fail
    // the signature check with 403. The default 300-second window accepts kNow - 300 but refuses
    // 301 in either direction, so its edge is inclusive. An 8-character nonce and a negative count
    // are malformed, 400.
    struct Case {
        const char* name;
        json::Json report;
        unsigned status;
    } cases[] = {
        {"tampered count", tampered, 403},
        {"wrong key", wrongKey, 403},
        {"signed as another installation", otherInstall, 403},
        {"upper-case hex", upperHex, 403},
        {"renamed server", renamed, 403},
        {"signed too early", signedReport("install-1", secret, kNow - 301, "GAECAwQFBgcICQoL"), 403},
        {"signed in the future", signedReport("install-1", secret, kNow + 301, "HAECAwQFBgcICQoL"), 403},
        {"edge of the window", signedReport("install-1", secret, kNow - 300, "IAECAwQFBgcICQoL"), 200},
        {"short nonce", signedReport("install-1", secret, kNow, "AAECAwQF"), 400},
        {"negative count", signedReport("install-1", secret, kNow, "JAECAwQFBgcICQoL", -1), 400},
    };
    for (const Case& c : cases) EXPECT_EQ(send(c.report).status, c.status) << c.name;

    // Members the report must carry.
    for (const char* member : {"rx_bytes", "tx_bytes", "connected", "speed_mbps", "ts", "nonce", "sig"}) {
        // All these share one nonce; each is refused, so the nonce is never spent and the next
        // case is not a replay.
        json::Json report = signedReport("install-1", secret, kNow, "KAECAwQFBgcICQoL");
        report.erase(member);
        EXPECT_EQ(send(report).status, 400u) << member;
    }
    // A forged report does not spend the nonce of a genuine one.
    json::Json forged = signedReport("install-1", "guess", kNow, "LAECAwQFBgcICQoL");
    // The forged report is refused, and the genuine one with the same nonce is then accepted, so a
    // refused report does not use up its nonce.
    EXPECT_EQ(send(forged).status, 403u);
    EXPECT_EQ(send(signedReport("install-1", secret, kNow, "LAECAwQFBgcICQoL")).status, 200u);
}

TEST_F(Cloud, ReportRoutesNeedTheirCredentialsAndHonourTheBanList) {
    options_.banned = {"banned-install"};
    start();
    const json::Json id = anon("install-1");
    const std::string secret = id["device_secret"];
    const std::string body = json::dumpCompact(signedReport("install-1", secret, kNow, "AAECAwQFBgcICQoL"));

    // No X-Anon-Token and an unknown one are both 401; one body serves every call because these
    // refusals come before the report checks and leave its nonce unspent.
    EXPECT_EQ(call("POST", "/api/usage/report-anon", body).status, 401u);
    EXPECT_EQ(call("POST", "/api/usage/report-anon", body, {{"X-Anon-Token", "made-up"}}).status, 401u);
    // The signed-in route needs a live access token as well.
    EXPECT_EQ(call("POST", "/api/usage/report", body, {{"X-Anon-Token", id["anon_token"]}}).status, 401u);
    // With a live access token as well, the signed-in route accepts that same body.
    const json::Json tokens = login(id["anon_token"]);
    const Response accepted = call(
        "POST", "/api/usage/report", body,
        {{"X-Anon-Token", id["anon_token"]}, {"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}});
    EXPECT_EQ(accepted.status, 200u) << accepted.body;

    // The banned installation's correctly signed report stops at the ban check with 403 and the
    // error body banned.
    const json::Json banned = anon("banned-install");
    const Response refused = call(
        "POST", "/api/usage/report-anon",
        json::dumpCompact(signedReport("banned-install", banned["device_secret"], kNow, "AAECAwQFBgcICQoL")),
        {{"X-Anon-Token", banned["anon_token"]}});
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, "{\"error\":\"banned\"}\n");
}

// Access tokens live 60 seconds here, so expires_at is kNow plus 60 written as RFC 3339.
TEST_F(Cloud, RefreshTokensRotateAndAccessTokensExpire) {
    options_.accessTtlSeconds = 60;
    start();
    const json::Json id = anon("install-1");
    // A wrong password is 401 even without an anon token.
    EXPECT_EQ(call("POST", "/api/auth/login", R"({"email":"demo@zelkvpn.com","password":"wrong"})").status, 401u);
    const json::Json first = login(id["anon_token"]);
    EXPECT_EQ(first["expires_at"], "2023-11-14T22:14:20Z");
    auto bearer = [](const json::Json& t) {
        return std::vector<std::pair<std::string, std::string>>{
            {"Authorization", "Bearer " + t["access_token"].get<std::string>()}};
    };
    auto refresh = [&](const json::Json& t) {
        return call("POST", "/api/auth/refresh", R"({"refresh_token":")" + t["refresh_token"].get<std::string>() + "\"}");
    };

    const Response me = call("GET", "/api/me", "", bearer(first));
    EXPECT_EQ(me.status, 200u);
    EXPECT_EQ(parse(me)["email"], "demo@zelkvpn.com");
    const Response devices = call("GET", "/api/devices", "", bearer(first));
    // The devices list holds the one installation the login came from.
    ASSERT_EQ(parse(devices).size(), 1u);
    EXPECT_EQ(parse(devices)[0]["install_id"], "install-1");

    // A refresh returns a new refresh token and makes both the spent refresh token and the old
    // access token useless.
    const Response rotated = refresh(first);
    ASSERT_EQ(rotated.status, 200u);
    const json::Json second = parse(rotated);
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_EQ(refresh(first).status, 401u) << "a spent refresh token";
    EXPECT_EQ(call("GET", "/api/me", "", bearer(first)).status, 401u) << "the old access token";
    EXPECT_EQ(call("GET", "/api/me", "", bearer(second)).status, 200u);

    // Advancing exactly the 60-second TTL expires the access token, so a token is live only before
    // its expiry second.
    now_ += 60;
    EXPECT_EQ(call("GET", "/api/me", "", bearer(second)).status, 401u) << "expired";
    // Notifications need no sign-in, but an expired bearer sent with them is still refused, while
    // the same call without a header succeeds.
    EXPECT_EQ(call("GET", "/api/public/notifications", "", bearer(second)).status, 401u);
    EXPECT_EQ(call("GET", "/api/public/notifications").status, 200u);
    // Refresh still works after the access token has expired.
    const json::Json third = parse(refresh(second));

    const std::string logoutBody = R"({"refresh_token":")" + third["refresh_token"].get<std::string>() + "\"}";
    // Logout needs a live access token; after it the refresh token it named is refused.
    EXPECT_EQ(call("POST", "/api/auth/logout", logoutBody).status, 401u) << "logout needs the access token";
    EXPECT_EQ(call("POST", "/api/auth/logout", logoutBody, bearer(third)).status, 200u);
    EXPECT_EQ(refresh(third).status, 401u);
}

TEST_F(Cloud, StateKeptInItsFileOutlivesARestart) {
    ScratchDir dir;
    const std::filesystem::path file = dir.path() / "cloudsim-state.json";
    options_.stateFile = file.string();
    start();
    // Loading a state file that does not exist yet succeeds and leaves a fresh start.
    ASSERT_TRUE(service_->loadState());  // no file yet: a fresh start
    const json::Json id = anon("install-1");
    const json::Json tokens = login(id["anon_token"]);
    const std::string secret = id["device_secret"];
    const std::vector<std::pair<std::string, std::string>> anonHeader = {{"X-Anon-Token", id["anon_token"]}};
    const json::Json report = signedReport("install-1", secret, kNow, "AAECAwQFBgcICQoL");
    ASSERT_EQ(call("POST", "/api/usage/report-anon", json::dumpCompact(report), anonHeader).status, 200u);

    // Owner-only, and the session tokens are not in it.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The file is readable and writable by the owner only, and neither raw token string appears in
    // it.
    const std::string saved = slurp(file);
    EXPECT_EQ(saved.find(tokens["access_token"].get<std::string>()), std::string::npos);
    EXPECT_EQ(saved.find(tokens["refresh_token"].get<std::string>()), std::string::npos);

    // Started again on the file: the same identity, the session goes on, a replay stays refused.
    start();
    // After the restart the anon identity repeats, the old access token still works, the refresh
    // token rotates once, and the recorded nonce still refuses the replay with 409.
    ASSERT_TRUE(service_->loadState());
    EXPECT_EQ(anon("install-1"), id);
    const std::string access = tokens["access_token"];
    EXPECT_EQ(call("GET", "/api/me", "", {{"Authorization", "Bearer " + access}}).status, 200u);
    const std::string refreshBody = R"({"refresh_token":")" + tokens["refresh_token"].get<std::string>() + "\"}";
    EXPECT_EQ(call("POST", "/api/auth/refresh", refreshBody).status, 200u);
    EXPECT_EQ(call("POST", "/api/auth/refresh", refreshBody).status, 401u);
    EXPECT_EQ(call("POST", "/api/usage/report-anon", json::dumpCompact(report), anonHeader).status, 409u);

    // A file that is no state stops the start, naming the option.
    {
        // Truncated JSON makes loadState fail with an error naming --state.
        std::ofstream damaged(file, std::ios::trunc);
        damaged << "[1,2";
    }
    start();
    const Status st = service_->loadState();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("--state"), std::string::npos);
}

// The built-in metrics must list the server before the report; afterwards each average is the mean
// of the old value and the report's, latency 20.0 and speed 4.5 each weighted one half.
TEST_F(Cloud, AcceptedReportsMoveTheServersMetrics) {
    const json::Json id = anon("install-1");
    json::Json before;
    for (const auto& m : parse(call("GET", "/api/servers/metrics"))) {
        if (m["server_name"] == "Germany / Frankfurt") before = m;
    }
    ASSERT_FALSE(before.is_null());
    json::Json report = signedReport("install-1", id["device_secret"], kNow, "AAECAwQFBgcICQoL");
    ASSERT_EQ(call("POST", "/api/usage/report-anon", json::dumpCompact(report), {{"X-Anon-Token", id["anon_token"]}}).status,
              200u);
    for (const auto& m : parse(call("GET", "/api/servers/metrics"))) {
        if (m["server_name"] != "Germany / Frankfurt") continue;
        EXPECT_EQ(m["avg_latency_ms"].get<double>(), (before["avg_latency_ms"].get<double>() + 20.0) / 2);
        EXPECT_EQ(m["avg_speed_mbps"].get<double>(), (before["avg_speed_mbps"].get<double>() + 4.5) / 2);
    }
    const json::Json health = parse(call("GET", "/api/servers/health"));
    ASSERT_TRUE(health.is_array());
    // Each health entry carries three members.
    EXPECT_EQ(health[0].size(), 3u);
    EXPECT_TRUE(parse(call("GET", "/api/public/notifications")).is_array());
}

TEST_F(Cloud, TheReportsLogHoldsAcceptedReportsOnly) {
    ScratchDir dir;
    options_.reportsLog = (dir.path() / "reports.log").string();
    start();
    const json::Json id = anon("install-1");
    const std::vector<std::pair<std::string, std::string>> headers = {{"X-Anon-Token", id["anon_token"]}};
    const json::Json report = signedReport("install-1", id["device_secret"], kNow, "AAECAwQFBgcICQoL");
    ASSERT_EQ(call("POST", "/api/usage/report-anon", json::dumpCompact(report), headers).status, 200u);
    json::Json forged = signedReport("install-1", "guess", kNow, "BAECAwQFBgcICQoL");
    ASSERT_EQ(call("POST", "/api/usage/report-anon", json::dumpCompact(forged), headers).status, 403u);
    // The forged report was refused, so the log holds one line: the route, a space and the
    // accepted report as compact JSON.
    EXPECT_EQ(slurp(dir.path() / "reports.log"), "/usage/report-anon " + json::dumpCompact(report) + "\n");
}

TEST_F(Cloud, HealthCanBeSetPerServer) {
    options_.health = {{"Germany / Frankfurt", "down"}, {"Poland / Warsaw", "degraded"}};
    start();
    std::map<std::string, std::string> status;
    for (const auto& h : parse(call("GET", "/api/servers/health")))
        status[h["server_name"].get<std::string>()] = h["status"].get<std::string>();
    // Servers not set in options_.health report ok; the others report the status given for them.
    EXPECT_EQ(status,
              (std::map<std::string, std::string>{
                  {"Netherlands / Amsterdam", "ok"}, {"Germany / Frankfurt", "down"}, {"Poland / Warsaw", "degraded"}}));
}

// The offered package and an unrelated file sit in the packages folder, and the signing seed is
// filled with the byte 7 so the test can derive its public key.
TEST_F(Cloud, UpdateFilesAreSignedWithTheGivenKey) {
    ScratchDir dir;
    std::ofstream(dir.path() / "zelkvpn-win-2.0.0.zip", std::ios::binary) << "package bytes";
    std::ofstream(dir.path() / "older.zip", std::ios::binary) << "old";
    crypto::Ed25519Seed seed{};
    seed.fill(7);
    options_.offerVersion = "2.0.0";
    options_.packagesDir = dir.path().string();
    options_.updateKey = seed;
    start();

    // The ?t=1 query does not change the path; the manifest names the offered version, a URL on
    // the bound port 17443, the package's SHA-256 in hex and mandatory false.
    const Response manifest = call("GET", "/updates/zelkvpn-win/update.json?t=1");
    ASSERT_EQ(manifest.status, 200u);
    const json::Json m = parse(manifest);
    EXPECT_EQ(m["version"], "2.0.0");
    EXPECT_EQ(m["url"], "https://localhost:17443/updates/zelkvpn-win/zelkvpn-win-2.0.0.zip");
    EXPECT_EQ(m["sha256"], encoding::hexEncode(crypto::sha256(crypto::view("package bytes"))));
    EXPECT_EQ(m["mandatory"], false);

    const Response sig = call("GET", "/updates/zelkvpn-win/update.json.sig?t=2");
    ASSERT_EQ(sig.status, 200u);
    const std::string publicKey = encoding::base64Encode(crypto::ed25519PublicFromSeed(seed));
    // The .sig file verifies against the manifest body with the public key derived from the same
    // seed.
    EXPECT_TRUE(update::verifyManifestSignature(manifest.body, sig.body, publicKey).ok());

    EXPECT_EQ(call("GET", "/updates/zelkvpn-win/zelkvpn-win-2.0.0.zip").body, "package bytes");
    // Any file in the folder is served by name, not only the offered package.
    EXPECT_EQ(call("GET", "/updates/zelkvpn-win/older.zip").body, "old");
    for (const char* target : {"/updates/zelkvpn-win/missing.zip", "/updates/zelkvpn-win/../secret",
                               "/updates/zelkvpn-win/.hidden", "/updates/zelkvpn-win/"}) {
        // A missing file, a parent-folder path, a hidden name and the folder itself are all 404.
        EXPECT_EQ(call("GET", target).status, 404u) << target;
    }
    // Update files answer GET only.
    EXPECT_EQ(call("POST", "/updates/zelkvpn-win/update.json").status, 405u);

    options_.updateKey.reset();
    start();
    // Without an update key there is no signature file to serve.
    EXPECT_EQ(call("GET", "/updates/zelkvpn-win/update.json.sig").status, 404u);
}

TEST_F(Cloud, AnswersTheAddressLookups) {
    EXPECT_EQ(call("GET", "/?format=json").body, "{\"ip\":\"127.0.0.1\"}\n");
    EXPECT_EQ(call("GET", "/").body, "127.0.0.1");
    // Any IPv4 or IPv6 literal gets the configured country, NL by default; a path segment that is
    // not an address is 404.
    EXPECT_EQ(call("GET", "/203.0.113.9/country/").body, "NL\n");
    EXPECT_EQ(call("GET", "/::1/country/").status, 200u);
    EXPECT_EQ(call("GET", "/not-an-address/country/").status, 404u);

    options_.publicAddress = "198.51.100.7";
    options_.country = "DE";
    start();
    // --public-address replaces the peer in the answer, and --country replaces NL.
    EXPECT_EQ(call("GET", "/?format=json").body, "{\"ip\":\"198.51.100.7\"}\n");
    EXPECT_EQ(call("GET", "/198.51.100.7/country/").body, "DE\n");
}

TEST_F(Cloud, ServesTheDnsLeakTestPage) {
    // GET gives a 200 HTML page with its title; any other method is 405.
    const auto page = call("GET", "/dns-leak-test");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<title>DNS leak test</title>"), std::string::npos);
    EXPECT_EQ(call("POST", "/dns-leak-test").status, 405u);
}

TEST_F(Cloud, RoutesAnswerOnlyTheirMethod) {
    // Known API paths refuse other methods with 405; unknown paths inside and outside /api are
    // 404.
    EXPECT_EQ(call("GET", "/api/anon/init").status, 405u);
    EXPECT_EQ(call("POST", "/api/me").status, 405u);
    EXPECT_EQ(call("GET", "/api/nowhere").status, 404u);
    EXPECT_EQ(call("GET", "/elsewhere").status, 404u);
}

TEST_F(Cloud, FaultsAndTheRequestsLog) {
    ScratchDir dir;
    options_.failures = {{"/api/servers/health", 503}};
    options_.stalled = {"/api/me"};
    options_.requestsLog = (dir.path() / "requests.log").string();
    start();
    // The simulated failure answers 503, and the stalled path comes back flagged as a stall
    // instead of with a status.
    const Response failed = call("GET", "/api/servers/health");
    EXPECT_EQ(failed.status, 503u);
    EXPECT_TRUE(call("GET", "/api/me").stall);
    const json::Json id = anon("install-1");
    login(id["anon_token"]);

    // Every request is logged in order, faulted ones included, with stalled in place of a status.
    EXPECT_EQ(slurp(dir.path() / "requests.log"),
              "GET /api/servers/health 503\n"
              "GET /api/me stalled\n"
              "POST /api/anon/init 200\n"
              "POST /api/auth/login 200\n");
}

}  // namespace
}  // namespace zelk::cloudsim
