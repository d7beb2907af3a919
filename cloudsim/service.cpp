/*
 * Answers every cloudsim HTTP request from one object. handle() applies the fault options first (a
 * stall, then a fixed failure status); otherwise route() dispatches by path to the web API, the
 * update files, the address and country lookups or the DNS-leak page. The API handlers keep their
 * state in Accounts, ReportChecker and Fleet, and read the clock only through now_. After each API
 * POST the accounts and report nonces are written to the --state file, which loadState() reads
 * back at start.
 */
#include "cloudsim/service.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "common/base/strings.h"
#include "common/base/time.h"
#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"
#include "common/fs/files.h"

namespace zelk::cloudsim {
namespace {

// An installation names itself with up to this many characters.
constexpr size_t kMaxInstallIdLength = 64;

// Gives nullopt when the body does not parse or is not a JSON object, so an empty body and "[]"
// both get a 400 from the handlers.
std::optional<json::Json> objectBody(const Request& r) {
    auto parsed = json::parse(r.body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Only a string counts: {"install_id":7} yields nullopt just as a missing key does.
std::optional<std::string> textMember(const json::Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json::Json tokensJson(const IssuedTokens& t) {
    json::Json body = json::Json::object();
    body["access_token"] = t.access;
    body["refresh_token"] = t.refresh;
    body["expires_at"] = formatRFC3339Nano(Time::fromUnix(t.expiresAt));
    return body;
}

struct ApiRoute {
    const char* path;
    const char* method;
};

// The web API's routes under /api.
constexpr std::array<ApiRoute, 11> kApiRoutes = {{
    {"/anon/init", "POST"},
    {"/auth/login", "POST"},
    {"/auth/refresh", "POST"},
    {"/auth/logout", "POST"},
    {"/me", "GET"},
    {"/devices", "GET"},
    {"/usage/report", "POST"},
    {"/usage/report-anon", "POST"},
    {"/public/notifications", "GET"},
    {"/servers/metrics", "GET"},
    {"/servers/health", "GET"},
}};

}  // namespace

// 32 random bytes become 43 base64url characters, since unpadded output needs ceil(256 / 6) of
// them. A failing random source throws; inside a request handle() turns that into a 500.
std::string randomToken() {
    std::array<uint8_t, 32> bytes{};
    if (auto st = crypto::randomBytes(bytes); !st) throw std::runtime_error("random source: " + st.error().message());
    return encoding::base64Encode(bytes, encoding::Base64::RawUrl);
}

// options is held by reference, so the Options must outlive the service; handle() reads the fault,
// ban, log and lookup options from it on every request. A boundPort of 17443 gives the update
// offer the host "localhost:17443".
CloudService::CloudService(const Options& options, uint16_t boundPort, json::Json notifications, NowFn now,
                           std::function<std::string()> newToken)
    : options_(options),
      now_(std::move(now)),
      accounts_(options.accountEmail, options.accountPassword, options.accessTtlSeconds, std::move(newToken)),
      reports_(options.reportWindowSeconds),
      fleet_(options.health, std::move(notifications)),
      updates_(UpdateOffer{options.offerVersion, options.notes, options.mandatory,
                           options.packagesDir ? std::optional<std::filesystem::path>(*options.packagesDir) : std::nullopt,
                           options.updateKey, "localhost:" + std::to_string(boundPort)}) {}

// A path listed under both stall and failures stalls, since the stall set is checked first;
// faulted requests never reach route() yet are logged like any other.
Response CloudService::handle(const Request& request) {
    Response res;
    if (options_.stalled.count(request.path)) {
        res = Response::stalled();
    } else if (auto it = options_.failures.find(request.path); it != options_.failures.end()) {
        res = Response::error(it->second, "simulated failure");
    } else {
        // An exception from any handler is reported on standard error and answered with a generic
        // 500, so one bad request does not end the service.
        try {
            res = route(request);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "cloudsim: %s %s failed: %s\n", request.method.c_str(), request.path.c_str(), e.what());
            res = Response::error(500, "internal error");
        }
    }
    // API POSTs trigger a save whatever their status, a 4xx or a simulated failure included.
    logRequest(request, res);
    // Only the API's POST routes change who is known and signed in.
    if (request.method == "POST" && startsWith(request.path, "/api/")) saveState();
    return res;
}

// No --state option, or no file yet, returns success and leaves the in-memory state as it is. A
// missing "accounts" or "report_nonces" member restores from an empty object; only the accounts'
// restore can fail, and its error is wrapped with the option and path.
Status CloudService::loadState() {
    if (!options_.stateFile || !fs::fileExists(*options_.stateFile)) return {};
    auto text = fs::readFile(*options_.stateFile);
    if (!text) return Error::wrap("--state " + *options_.stateFile, text.error());
    auto state = json::parse(*text);
    if (!state || !state->is_object()) return Error("--state " + *options_.stateFile + ": not a JSON object");
    if (auto st = accounts_.restore(state->value("accounts", json::Json::object())); !st)
        return Error::wrap("--state " + *options_.stateFile, st.error());
    reports_.restore(state->value("report_nonces", json::Json::object()));
    return {};
}

void CloudService::saveState() const {
    if (!options_.stateFile) return;
    // Only accounts and report nonces are saved; a failed write is reported on standard error
    // while the request is still answered.
    const json::Json state = {{"accounts", accounts_.state()}, {"report_nonces", reports_.state()}};
    // It holds device secrets: owner-only, and replaced whole so a crash never leaves half of it.
    if (auto st = fs::writeFileAtomic(*options_.stateFile, json::dumpFile(state), 0600); !st)
        std::fprintf(stderr, "cloudsim: saving --state failed: %s\n", st.error().message().c_str());
}

// The log is opened in append mode on each call, so lines accumulate across requests and restarts.
void CloudService::logRequest(const Request& r, const Response& res) const {
    if (!options_.requestsLog) return;
    // The target and the status only: headers carry tokens and bodies carry secrets.
    std::ofstream out(*options_.requestsLog, std::ios::app);
    // A stalled response has no status, so the word stalled is written instead, as in "GET /api/me
    // stalled".
    out << r.method << ' ' << r.target() << ' ' << (res.stall ? std::string("stalled") : std::to_string(res.status)) << '\n';
}

void CloudService::logReport(const std::string& route, const json::Json& report) const {
    if (!options_.reportsLog) return;
    // A report carries counts, names and its signature; no token or secret.
    std::ofstream out(*options_.reportsLog, std::ios::app);
    out << route << ' ' << json::dumpCompact(report) << '\n';
}

// substr(4) drops "/api" and keeps the slash, so "/api/me" reaches api() as "/me". The fixed paths
// are tried before the country suffix, so any other path ending in /country or /country/ becomes a
// country lookup.
Response CloudService::route(const Request& r) {
    if (startsWith(r.path, "/api/")) return api(r, r.path.substr(4));
    if (startsWith(r.path, kUpdatePrefix)) {
        if (r.method != "GET") return Response::error(405, "method not allowed");
        return updates_.get(r.path.substr(std::string_view(kUpdatePrefix).size()));
    }
    if (r.path == "/") {
        if (r.method != "GET") return Response::error(405, "method not allowed");
        return publicAddress(r);
    }
    if (r.path == "/dns-leak-test") {
        if (r.method != "GET") return Response::error(405, "method not allowed");
        return dnsLeakTestPage();
    }
    if (endsWith(r.path, "/country/") || endsWith(r.path, "/country")) {
        if (r.method != "GET") return Response::error(405, "method not allowed");
        return country(r);
    }
    return Response::error(404, "not found");
}

// The DNS-leak test web site the diagnostics screen opens, played by a page of its own.
Response CloudService::dnsLeakTestPage() const {
    return Response::text(200,
                          "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>DNS leak test</title></head>\n"
                          "<body><h1>DNS leak test</h1>\n<p>The Linux build's stand-in for the DNS-leak test site. "
                          "No test runs on this page: nothing leaves the local computer.</p></body></html>\n",
                          "text/html; charset=utf-8");
}

// The table is searched first: an unknown path gives 404 and a known path with another method 405,
// so the handlers below never check the method.
Response CloudService::api(const Request& r, const std::string& route) {
    bool known = false;
    for (const ApiRoute& entry : kApiRoutes) {
        if (route != entry.path) continue;
        known = true;
        if (r.method == entry.method) break;
        return Response::error(405, "method not allowed");
    }
    if (!known) return Response::error(404, "not found");

    if (route == "/anon/init") return anonInit(r);
    if (route == "/auth/login") return login(r);
    if (route == "/auth/refresh") return refresh(r);
    if (route == "/auth/logout") return logout(r);
    if (route == "/me") return me(r);
    if (route == "/devices") return devices(r);
    if (route == "/usage/report") return usageReport(r, true);
    if (route == "/usage/report-anon") return usageReport(r, false);
    if (route == "/public/notifications") return notifications(r);
    if (route == "/servers/metrics") return Response::json(200, fleet_.metrics());
    // Only /servers/health is left by here, since every other table entry returned above.
    return Response::json(200, fleet_.health());
}

// True only for an Authorization bearer token that Accounts accepts as a live access token at the
// current clock.
bool CloudService::signedIn(const Request& r) const {
    const auto token = r.bearer();
    return token && accounts_.accessValid(*token, now_());
}

// install_id must be a string of 1 to 64 characters and fingerprint any string; the anon token and
// device secret come from Accounts for that installation.
Response CloudService::anonInit(const Request& r) {
    const auto body = objectBody(r);
    if (!body) return Response::error(400, "invalid json");
    const auto installId = textMember(*body, "install_id");
    const auto fingerprint = textMember(*body, "fingerprint");
    if (!installId || installId->empty() || installId->size() > kMaxInstallIdLength || !fingerprint) {
        return Response::error(400, "invalid install");
    }
    const Install& install = accounts_.initAnon(*installId, *fingerprint, now_());
    json::Json answer = json::Json::object();
    answer["anon_token"] = install.anonToken;
    answer["device_secret"] = install.deviceSecret;
    return Response::json(200, answer);
}

// Missing fields are a 400, wrong ones a 401. An X-Anon-Token naming a known installation ties the
// login to that device; an unknown token, or none, lets the login go ahead with no device.
Response CloudService::login(const Request& r) {
    const auto body = objectBody(r);
    if (!body) return Response::error(400, "invalid json");
    const auto email = textMember(*body, "email");
    const auto password = textMember(*body, "password");
    if (!email || !password) return Response::error(400, "invalid credentials");
    const Install* device = nullptr;
    if (const auto anon = r.header("X-Anon-Token")) device = accounts_.installByAnonToken(*anon);
    const auto tokens = accounts_.login(*email, *password, device, now_());
    if (!tokens) return Response::error(401, "invalid credentials");
    return Response::json(200, tokensJson(*tokens));
}

Response CloudService::refresh(const Request& r) {
    const auto body = objectBody(r);
    if (!body) return Response::error(400, "invalid json");
    const auto token = textMember(*body, "refresh_token");
    if (!token) return Response::error(400, "invalid refresh token");
    const auto tokens = accounts_.refresh(*token, now_());
    if (!tokens) return Response::error(401, "invalid refresh token");
    return Response::json(200, tokensJson(*tokens));
}

// A live access token is required first; the body's refresh token is optional, and without one the
// answer is still 200 with nothing revoked.
Response CloudService::logout(const Request& r) {
    if (!signedIn(r)) return Response::error(401, "unauthorized");
    const auto body = objectBody(r);
    if (!body) return Response::error(400, "invalid json");
    if (const auto token = textMember(*body, "refresh_token")) accounts_.logout(*token);
    return Response::json(200, json::Json{{"ok", true}});
}

Response CloudService::me(const Request& r) {
    if (!signedIn(r)) return Response::error(401, "unauthorized");
    json::Json answer = json::Json::object();
    answer["id"] = "acct_1";
    answer["email"] = accounts_.email();
    answer["plan"] = "free";
    return Response::json(200, answer);
}

Response CloudService::devices(const Request& r) {
    if (!signedIn(r)) return Response::error(401, "unauthorized");
    json::Json list = json::Json::array();
    for (const Install* d : accounts_.devices()) {
        list.push_back({{"install_id", d->installId},
                        {"fingerprint", d->fingerprint},
                        {"last_seen", formatRFC3339Nano(Time::fromUnix(d->lastSeen))}});
    }
    return Response::json(200, list);
}

// Checks run in a fixed order: a known installation from X-Anon-Token (401), a live access token
// on the signed-in route (401), the ban list (403), parsable JSON (400), then ReportChecker's
// verdict with its own status. Only an accepted report reaches the fleet's metrics and the reports
// log.
Response CloudService::usageReport(const Request& r, bool needsAccount) {
    const auto anon = r.header("X-Anon-Token");
    const Install* install = anon ? accounts_.installByAnonToken(*anon) : nullptr;
    if (!install) return Response::error(401, "unknown installation");
    if (needsAccount && !signedIn(r)) return Response::error(401, "unauthorized");
    if (options_.banned.count(install->installId)) return Response::error(403, "banned");
    auto body = json::parse(r.body);
    if (!body) return Response::error(400, "invalid json");
    const ReportVerdict verdict = reports_.check(*body, *install, now_());
    if (!verdict.accepted()) return Response::error(verdict.status, verdict.error);
    fleet_.record(*body);
    logReport(needsAccount ? "/usage/report" : "/usage/report-anon", *body);
    return Response::json(200, json::Json{{"ok", true}});
}

Response CloudService::notifications(const Request& r) {
    // A signed-in caller's token must be live, so the app's refresh rule is exercised here too.
    if (r.header("Authorization") && !signedIn(r)) return Response::error(401, "unauthorized");
    return Response::json(200, fleet_.notifications());
}

// --public-address overrides the caller's peer address; only ?format=json exactly switches to a
// JSON answer, any other value or none gives plain text.
Response CloudService::publicAddress(const Request& r) const {
    const std::string address = options_.publicAddress.value_or(r.peer);
    if (r.queryParam("format") == std::optional<std::string>("json")) {
        json::Json answer = json::Json::object();
        answer["ip"] = address;
        return Response::json(200, answer);
    }
    return Response::text(200, address);
}

Response CloudService::country(const Request& r) const {
    // "/<address>/country/": the address must be an IP literal.
    std::string address = r.path.substr(1, r.path.rfind("/country") - 1);
    boost::system::error_code ec;
    boost::asio::ip::make_address(address, ec);
    // "//country/" gives an empty address and "not-an-address" fails make_address; both answer 404
    // "Wrong ip".
    if (address.empty() || ec) return Response::text(404, "Wrong ip\n");
    return Response::text(200, options_.country + "\n");
}

}  // namespace zelk::cloudsim
