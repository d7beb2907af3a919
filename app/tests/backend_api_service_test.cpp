// The maker's web API client against scripted HTTPS replies: every route's answer handling,
// the token rules, the installation's identity and the signed usage reports.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QRegularExpression>

#include "app/models/data_error.h"
#include "app/services/backend_api_service.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/memory_stores.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/sample_report.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

const QString kInstallId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const QString kSecret = QStringLiteral("device-secret-for-tests");
const std::string kRefreshed =
    R"({"access_token":"access-2","refresh_token":"refresh-2","expires_at":"2030-01-01T00:00:00Z"})";

// One client with its stores and a scripted service.
struct World {
    // Members are initialized before this body runs even though they are declared below, so
    // api.baseUrl() and the store addresses are ready here; the service is declared last, so it is
    // destroyed before the stores and clock it points to.
    explicit World(OutsideLimits limits = {}) {
        BackendApiOptions o;
        o.apiBaseUrl = api.baseUrl();
        o.preferences = &prefs;
        o.secureStore = &secure;
        o.clock = &clock;
        o.limits = limits;
        // Counting bytes: the first install id and nonce are known in advance.
        o.random = [this](uint8_t* data, size_t size) {
            // Each draw continues the count where the last one stopped and wraps at 256, so the
            // bytes a call gets depend on every earlier draw. An install id generated first takes
            // 0..15 and the next draw starts at 16. The lambda captures this, so a World must stay
            // where it was built.
            for (size_t i = 0; i < size; ++i) data[i] = uint8_t(nextRandom++);
        };
        service = std::make_unique<BackendApiService>(o);
    }

    // Plants a registered installation straight into the maps, so ensureAnon finds both the token
    // and the secret and sends no registration.
    void giveIdentity() {
        prefs.values["zelk_install_id"] = kInstallId;
        secure.values["zelk_anon_token"] = "anon-1";
        secure.values["zelk_device_secret"] = kSecret;
    }
    // Signed-in state with both tokens stored, so a 401 on an auth route can be refreshed.
    void signIn() {
        secure.values["zelk_access"] = "access-1";
        secure.values["zelk_refresh"] = "refresh-1";
    }
    // Requests to one path in arrival order; callers read [0] as the first try and [1] as the
    // retry after a refresh.
    std::vector<test::RecordedRequest> sent(const std::string& path) const {
        std::vector<test::RecordedRequest> out;
        for (const auto& r : api.requests()) {
            if (r.path() == path) out.push_back(r);
        }
        return out;
    }
    // A missing header gives the text "<absent>", so absence is checked with a plain string
    // compare; names are looked up exactly as given, and the tests use lower case.
    static std::string header(const test::RecordedRequest& r, const std::string& name) {
        const auto it = r.headers.find(name);
        return it == r.headers.end() ? "<absent>" : it->second;
    }

    FakeCore api{FakeCore::Transport::https};
    test::MemoryPreferenceStore prefs;
    test::MemorySecureStore secure;
    // Fixed time, so every report carries ts 1700000000, the value used in the signed strings
    // below.
    test::FakeClock clock{QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)};
    int nextRandom = 0;
    std::unique_ptr<BackendApiService> service;
};

class Backend : public ::testing::Test {
protected:
    Backend() { test::trustDevelopmentCa(); }
};

// Comparing dumps compares JSON values by their text and keeps failure messages readable.
std::string show(const json::Json& j) { return j.dump(); }

// getMe alone gives an optional; this folds an empty result into a default Json, so every route
// shares one call signature and its result can be compared with route.failed by text.
QCoro::Task<json::Json> callMe(BackendApiService& s) {
    std::optional<json::Json> me = co_await s.getMe();
    co_return me ? std::move(*me) : json::Json();
}
// These wrappers give each route the single function-pointer type that RouteUnderTest stores.
QCoro::Task<json::Json> callDevices(BackendApiService& s) { co_return co_await s.getDevices(); }
QCoro::Task<json::Json> callNotifications(BackendApiService& s) { co_return co_await s.getNotifications(); }
QCoro::Task<json::Json> callMetrics(BackendApiService& s) { co_return co_await s.getServerMetrics(); }
QCoro::Task<json::Json> callHealth(BackendApiService& s) { co_return co_await s.getServerHealth(); }

struct RouteUnderTest {
    const char* name;
    const char* path;
    bool auth;              // sent with the access token (and refreshed on 401)
    std::string good;       // an answer of the right kind
    std::string wrongKind;  // valid JSON of another kind
    json::Json failed;      // what every failure gives
    QCoro::Task<json::Json> (*call)(BackendApiService&);
};

// Built once on first use. Each wrongKind swaps an object for an array or the reverse, so it is
// valid JSON that the route must still refuse.
const std::vector<RouteUnderTest>& routes() {
    static const std::vector<RouteUnderTest> list = {
        {"getMe", "/api/me", true, R"({"email":"demo@zelkvpn.com"})", "[]", nullptr, callMe},
        {"getDevices", "/api/devices", true, R"([{"install_id":"x"}])", "{}", json::Json::array(), callDevices},
        {"getNotifications", "/api/public/notifications", true, R"([{"id":"n1"}])", R"({"id":"n1"})", json::Json::array(),
         callNotifications},
        {"getServerMetrics", "/api/servers/metrics", false, R"([{"server_name":"a"}])", R"({"server_name":"a"})",
         json::Json::array(), callMetrics},
        {"getServerHealth", "/api/servers/health", false, R"([{"server_name":"a","status":"ok"}])", "{}",
         json::Json::array(), callHealth},
    };
    return list;
}

// Every answer case runs against every route, each in a fresh World with a fresh second host, so 5
// routes by 10 cases give 50 independent runs.
TEST_F(Backend, EveryRouteHandlesEveryKindOfAnswer) {
    struct AnswerCase {
        const char* name;
        // Scripts the route (and the refresh route) of the world for this route.
        std::function<void(World&, const RouteUnderTest&, FakeCore& elsewhere)> script;
        bool succeeds;
        int routeRequestsWithAuth;  // how many times an auth route is asked
    };
    const std::vector<AnswerCase> cases = {
        {"2xx", [](World& w, const RouteUnderTest& r, FakeCore&) { w.api.on("GET", r.path, FakeReply::json(200, r.good)); },
         true, 1},
        {"5xx", [](World& w, const RouteUnderTest& r, FakeCore&) { w.api.on("GET", r.path, FakeReply::json(503, r.good)); },
         false, 1},
        {"wrong JSON kind",
         [](World& w, const RouteUnderTest& r, FakeCore&) { w.api.on("GET", r.path, FakeReply::json(200, r.wrongKind)); },
         false, 1},
        {"not JSON",
         [](World& w, const RouteUnderTest& r, FakeCore&) { w.api.on("GET", r.path, FakeReply::json(200, "<html>")); },
         false, 1},
        {"empty body",
         [](World& w, const RouteUnderTest& r, FakeCore&) { w.api.on("GET", r.path, FakeReply::json(200, "")); }, false, 1},
        // 120 KB nested 60,000 deep: refused like malformed JSON, never copied or dumped
        // recursively (which ends the process).
        {"nested far too deep",
         [](World& w, const RouteUnderTest& r, FakeCore&) {
             w.api.on("GET", r.path, FakeReply::json(200, std::string(60'000, '[') + std::string(60'000, ']')));
         },
         false, 1},
        {"stall past the limit",
         [](World& w, const RouteUnderTest& r, FakeCore&) {
             // Sixty seconds against the 300 ms total limit that only this case gets below.
             w.api.on("GET", r.path, FakeReply::json(200, r.good).after(60s));
         },
         false, 1},
        {"redirect to another host",
         [](World& w, const RouteUnderTest& r, FakeCore& elsewhere) {
             // The other host holds a good answer, so a client that followed the redirect would
             // succeed; the test instead expects failure and no connection to that host.
             elsewhere.on("GET", r.path, FakeReply::json(200, r.good));
             w.api.on("GET", r.path, FakeReply::redirect(elsewhere.baseUrl().toString().toStdString() + r.path));
         },
         false, 1},
        {"401, one refresh, retried",
         [](World& w, const RouteUnderTest& r, FakeCore&) {
             // The one-time 401 is used up by the first request, so the retry meets the standing
             // 200.
             w.api.once("GET", r.path, FakeReply::json(401, R"({"error":"expired"})"));
             w.api.on("GET", r.path, FakeReply::json(200, r.good));
             w.api.on("POST", "/api/auth/refresh", FakeReply::json(200, kRefreshed));
         },
         true, 2},
        {"401 for ever",
         [](World& w, const RouteUnderTest& r, FakeCore&) {
             // The retry with access-2 also gets 401 and no second refresh is tried, so the
             // refresh route is asked once and the route twice.
             w.api.on("GET", r.path, FakeReply::json(401, R"({"error":"expired"})"));
             w.api.on("POST", "/api/auth/refresh", FakeReply::json(200, kRefreshed));
         },
         false, 2},
    };

    // Only the stalled answer meets a short limit; every other case has the real ones, so a
    // slow machine cannot turn a good answer into a time-out.
    OutsideLimits stallLimits;
    stallLimits.total = 300ms;
    for (const RouteUnderTest& route : routes()) {
        for (const AnswerCase& c : cases) {
            SCOPED_TRACE(std::string(route.name) + ": " + c.name);
            // rfind(..., 0) == 0 is a starts-with test on the case name, choosing the short limits
            // only for the stall case.
            World w(std::string(c.name).rfind("stall", 0) == 0 ? stallLimits : OutsideLimits{});
            FakeCore elsewhere{FakeCore::Transport::https};
            w.giveIdentity();
            w.signIn();
            c.script(w, route, elsewhere);

            const json::Json result = run(route.call(*w.service));
            // A refresh needs both an auth route and a 401 case; on a public route a 401 is a
            // plain failure. Example: getServerHealth in the "401, one refresh, retried" case
            // makes one request, no refresh, and gives [].
            const bool refreshes = route.auth && std::string(c.name).rfind("401", 0) == 0;
            // On a public route only the plain 2xx case can succeed, since the other case marked
            // succeeds is the refreshed 401, and that needs auth.
            const bool succeeds = c.succeeds && (route.auth || std::string(c.name) == "2xx");
            EXPECT_EQ(show(result), succeeds ? show(*json::parse(route.good)) : show(route.failed));
            // Checked in every case, not only the redirect one: no answer may lead the client to
            // the second host.
            EXPECT_EQ(elsewhere.connections(), 0);

            const auto asked = w.sent(route.path);
            // ASSERT rather than EXPECT, because asked[0] and asked[1] are indexed below.
            ASSERT_EQ(int(asked.size()), refreshes ? c.routeRequestsWithAuth : 1);
            EXPECT_EQ(int(w.sent("/api/auth/refresh").size()), refreshes ? 1 : 0);
            // The first request always carries the original token, whatever the answer turns out
            // to be.
            EXPECT_EQ(World::header(asked[0], "authorization"), route.auth ? "Bearer access-1" : "<absent>");
            // Read routes send no anonymous token, even though giveIdentity stored one.
            EXPECT_EQ(World::header(asked[0], "x-anon-token"), "<absent>");
            EXPECT_EQ(World::header(asked[0], "x-client"), "app");
            if (refreshes) {
                EXPECT_EQ(World::header(asked[1], "authorization"), "Bearer access-2");
                // The new pair is stored even when the retried request still fails, as in the "401
                // for ever" case.
                EXPECT_EQ(w.secure.at("zelk_access"), "access-2");
                EXPECT_EQ(w.secure.at("zelk_refresh"), "refresh-2");
                // The expiry goes to the plain preferences, while the tokens go to the secure
                // store.
                EXPECT_EQ(w.prefs.values["zelk_expires"].toString(), "2030-01-01T00:00:00Z");
            } else {
                EXPECT_EQ(w.secure.at("zelk_access"), "access-1");
            }
        }
    }
}

// Every malformed or refused refresh leaves both stored tokens unchanged and ends getMe without
// retrying /api/me.
TEST_F(Backend, AFailedRefreshLeavesTheTokensAndGivesNothing) {
    // A number for the access token counts as a failed refresh here, while login throws DataError
    // for the same kind of reply.
    const std::vector<std::pair<const char*, FakeReply>> refreshAnswers = {
        {"empty access token", FakeReply::json(200, R"({"access_token":"","refresh_token":"refresh-2"})")},
        {"no access token", FakeReply::json(200, R"({"refresh_token":"refresh-2"})")},
        {"not an object", FakeReply::json(200, R"(["access-2"])")},
        {"a token of another kind", FakeReply::json(200, R"({"access_token":7})")},
        {"refused", FakeReply::json(401, R"({"error":"invalid refresh token"})")},
    };
    for (const auto& [name, answer] : refreshAnswers) {
        SCOPED_TRACE(name);
        World w;
        w.giveIdentity();
        w.signIn();
        w.api.on("GET", "/api/me", FakeReply::json(401, "{}"));
        w.api.on("POST", "/api/auth/refresh", answer);
        EXPECT_FALSE(run(w.service->getMe()).has_value());
        EXPECT_EQ(w.sent("/api/me").size(), 1u);
        EXPECT_EQ(w.secure.at("zelk_access"), "access-1");
        EXPECT_EQ(w.secure.at("zelk_refresh"), "refresh-1");
    }

    // Without a refresh token there is nothing to refresh with.
    World w;
    w.giveIdentity();
    w.secure.values["zelk_access"] = "access-1";
    w.api.on("GET", "/api/me", FakeReply::json(401, "{}"));
    EXPECT_FALSE(run(w.service->getMe()).has_value());
    // With no refresh token the 401 is final and no refresh request is made at all.
    EXPECT_EQ(w.sent("/api/auth/refresh").size(), 0u);
}

// The refresh request carries the refresh token in its body and the anonymous token in a header,
// but not the expired bearer.
TEST_F(Backend, RefreshSendsTheRefreshTokenWithTheAnonymousToken) {
    World w;
    w.giveIdentity();
    w.signIn();
    w.api.once("GET", "/api/me", FakeReply::json(401, "{}"));
    w.api.on("GET", "/api/me", FakeReply::json(200, "{}"));
    w.api.on("POST", "/api/auth/refresh", FakeReply::json(200, R"({"access_token":"access-2"})"));
    EXPECT_TRUE(run(w.service->getMe()).has_value());
    const auto refresh = w.sent("/api/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].body, R"({"refresh_token":"refresh-1"})");
    EXPECT_EQ(World::header(refresh[0], "x-anon-token"), "anon-1");
    EXPECT_EQ(World::header(refresh[0], "authorization"), "<absent>");
    // A reply without a refresh token stores an empty one: the session rests on the access token.
    EXPECT_EQ(w.secure.at("zelk_refresh"), "");
    EXPECT_TRUE(w.service->hasSession());
}

// Login stores the returned pair in the secure store, replaces the older refresh token and erases
// a legacy access token left in the preferences.
TEST_F(Backend, Login) {
    World w;
    w.giveIdentity();
    w.secure.values["zelk_refresh"] = "old-refresh";
    w.prefs.values["zelk_access"] = "legacy-access";
    w.api.on("POST", "/api/auth/login", FakeReply::json(200, kRefreshed));
    // The quote in the password checks the JSON escaping of the body below.
    const auto tokens = run(w.service->login("me@example.org", "p\"w"));
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(*tokens, (AuthTokens{"access-2", "refresh-2", QStringLiteral("2030-01-01T00:00:00Z")}));
    EXPECT_EQ(w.secure.at("zelk_access"), "access-2");
    EXPECT_EQ(w.secure.at("zelk_refresh"), "refresh-2");
    EXPECT_FALSE(w.prefs.contains("zelk_access"));

    const auto sent = w.sent("/api/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"email":"me@example.org","password":"p\"w"})");
    EXPECT_EQ(World::header(sent[0], "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(World::header(sent[0], "x-client"), "app");
    // Login carries the anonymous token but no bearer.
    EXPECT_EQ(World::header(sent[0], "x-anon-token"), "anon-1");
    EXPECT_EQ(World::header(sent[0], "authorization"), "<absent>");
}

// There are two failure modes: a refused or empty answer gives no tokens, and a reply of the wrong
// shape throws DataError. In both, nothing is stored and no refresh is tried.
TEST_F(Backend, LoginFailures) {
    struct Case {
        const char* name;
        FakeReply answer;
        const char* outcome;  // "null" or "raises"
    } cases[] = {
        {"401 is not refreshed", FakeReply::json(401, R"({"error":"invalid credentials"})"), "null"},
        {"5xx", FakeReply::json(500, "{}"), "null"},
        {"empty access token", FakeReply::json(200, R"({"access_token":""})"), "null"},
        {"empty body", FakeReply::json(200, ""), "null"},
        {"an array", FakeReply::json(200, "[]"), "raises"},
        {"a number for a token", FakeReply::json(200, R"({"access_token":5,"refresh_token":"r"})"), "raises"},
        {"a number for the expiry", FakeReply::json(200, R"({"access_token":"a","expires_at":5})"), "raises"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.giveIdentity();
        // A stored refresh token and a scripted refresh route make a refresh possible, so the
        // zero-refresh check below means something.
        w.secure.values["zelk_refresh"] = "refresh-1";
        w.api.on("POST", "/api/auth/login", c.answer);
        w.api.on("POST", "/api/auth/refresh", FakeReply::json(200, kRefreshed));
        std::string outcome;
        try {
            // A success yields "tokens", which matches no expected outcome, so any case that does
            // log in fails.
            outcome = run(w.service->login("a@b.c", "pw")) ? "tokens" : "null";
        } catch (const DataError&) {
            outcome = "raises";
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(w.sent("/api/auth/refresh").size(), 0u);
        // A failed login stores no access token and keeps the old refresh token.
        EXPECT_FALSE(w.secure.contains("zelk_access"));
        EXPECT_EQ(w.secure.at("zelk_refresh"), "refresh-1");
    }
}

// Values left in the plain preferences are read as fallbacks, copied into the secure store and
// erased from the preferences.
TEST_F(Backend, TokensKeptByAnOlderVersionMoveToTheSecureStore) {
    World w;
    w.giveIdentity();
    w.prefs.values["zelk_access"] = "legacy-access";
    w.api.on("GET", "/api/me", FakeReply::json(200, "{}"));
    EXPECT_TRUE(run(w.service->getMe()).has_value());
    EXPECT_EQ(World::header(w.sent("/api/me")[0], "authorization"), "Bearer legacy-access");
    EXPECT_EQ(w.secure.at("zelk_access"), "legacy-access");
    EXPECT_FALSE(w.prefs.contains("zelk_access"));

    World refreshOnly;
    refreshOnly.prefs.values["zelk_refresh"] = "legacy-refresh";
    // hasSession alone performs the move, without sending any request.
    EXPECT_TRUE(refreshOnly.service->hasSession());
    EXPECT_EQ(refreshOnly.secure.at("zelk_refresh"), "legacy-refresh");
    EXPECT_FALSE(refreshOnly.prefs.contains("zelk_refresh"));

    // Identity items move the same way, and an empty text counts as absent.
    World identity;
    identity.prefs.values["zelk_anon_token"] = "legacy-anon";
    identity.prefs.values["zelk_device_secret"] = "legacy-secret";
    identity.secure.values["zelk_anon_token"] = "";
    // The empty secure value counts as absent, so the legacy value wins. With both items found, no
    // registration is sent.
    EXPECT_EQ(run(identity.service->ensureAnon()), QStringLiteral("legacy-anon"));
    EXPECT_EQ(identity.secure.at("zelk_device_secret"), "legacy-secret");
    // Both legacy keys are erased, which leaves the preferences empty.
    EXPECT_TRUE(identity.prefs.values.empty());
    EXPECT_TRUE(identity.api.requests().empty());
}

// With nothing stored, the first call generates an install id, registers it and stores all three
// items; the second call finds them and sends nothing.
TEST_F(Backend, EnsureAnonRegistersTheInstallationOnce) {
    World w;
    w.api.on("POST", "/api/anon/init", FakeReply::json(200, R"({"anon_token":"anon-9","device_secret":"secret-9"})"));
    EXPECT_EQ(run(w.service->ensureAnon()), QStringLiteral("anon-9"));
    EXPECT_EQ(run(w.service->ensureAnon()), QStringLiteral("anon-9"));

    const auto init = w.sent("/api/anon/init");
    ASSERT_EQ(init.size(), 1u);
    // The install id is the first 16 bytes of the random source, in the 8-4-4-4-12 layout.
    EXPECT_EQ(init[0].body, R"({"install_id":"00010203-0405-0607-0809-0a0b0c0d0e0f","fingerprint":"windows"})");
    // Registration sends neither token header.
    EXPECT_EQ(World::header(init[0], "x-anon-token"), "<absent>");
    EXPECT_EQ(World::header(init[0], "authorization"), "<absent>");
    // The generated id is kept in the plain preferences, and the token and secret in the secure
    // store.
    EXPECT_EQ(w.prefs.values["zelk_install_id"].toString(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
    EXPECT_EQ(w.secure.at("zelk_anon_token"), "anon-9");
    EXPECT_EQ(w.secure.at("zelk_device_secret"), "secret-9");
}

// Only a 2xx object with a non-empty text token is accepted. A token without a secret is returned
// and stored, but the secret stays absent.
TEST_F(Backend, EnsureAnonAnswers) {
    struct Case {
        const char* name;
        FakeReply answer;
        std::optional<QString> token;
        const char* storedToken;
        const char* storedSecret;
    } cases[] = {
        {"token without a secret", FakeReply::json(200, R"({"anon_token":"anon-9","device_secret":null})"),
         QStringLiteral("anon-9"), "anon-9", "<absent>"},
        {"empty token", FakeReply::json(200, R"({"anon_token":"","device_secret":"s"})"), std::nullopt, "<absent>",
         "<absent>"},
        {"token of another kind", FakeReply::json(200, R"({"anon_token":5,"device_secret":"s"})"), std::nullopt, "<absent>",
         "<absent>"},
        {"not an object", FakeReply::json(200, R"(["anon-9"])"), std::nullopt, "<absent>", "<absent>"},
        {"5xx", FakeReply::json(500, R"({"anon_token":"anon-9","device_secret":"s"})"), std::nullopt, "<absent>",
         "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.prefs.values["zelk_install_id"] = kInstallId;
        w.api.on("POST", "/api/anon/init", c.answer);
        EXPECT_EQ(run(w.service->ensureAnon()), c.token);
        EXPECT_EQ(w.secure.at("zelk_anon_token"), c.storedToken);
        EXPECT_EQ(w.secure.at("zelk_device_secret"), c.storedSecret);
        // An install id stored in advance is reused, never replaced.
        EXPECT_EQ(w.prefs.values["zelk_install_id"].toString(), kInstallId);
        // Without both items the next call registers again.
        run(w.service->ensureAnon());
        // Two registrations in every case: a token without a secret is not enough to skip the next
        // one.
        EXPECT_EQ(w.sent("/api/anon/init").size(), 2u);
    }
}

TEST_F(Backend, StoreFailures) {
    // Called directly, a failing store reaches the caller.
    World direct;
    direct.secure.faults.failReads = true;
    // Both the registration path and hasSession let StoreError reach the caller.
    EXPECT_THROW(run(direct.service->ensureAnon()), StoreError);
    EXPECT_THROW(direct.service->hasSession(), StoreError);

    // Inside a request it ends the request like a network failure.
    World inside;
    inside.giveIdentity();
    inside.signIn();
    inside.api.on("GET", "/api/me", FakeReply::json(200, "{}"));
    inside.secure.faults.failReads = true;
    // The store read fails before anything is sent, so getMe gives nothing and no request leaves
    // the client.
    EXPECT_FALSE(run(inside.service->getMe()).has_value());
    EXPECT_TRUE(inside.api.requests().empty());

    // A refresh whose tokens cannot be saved ends its request with nothing.
    World saving;
    saving.giveIdentity();
    saving.signIn();
    saving.api.on("GET", "/api/me", FakeReply::json(401, "{}"));
    saving.api.on("POST", "/api/auth/refresh", FakeReply::json(200, kRefreshed));
    // Set after the identity and tokens are planted, so only writes the service makes later meet
    // it.
    saving.secure.faults.failWrites = true;
    EXPECT_FALSE(run(saving.service->getMe()).has_value());
    // The refreshed pair is never saved, so the request is not retried and /api/me is asked once.
    EXPECT_EQ(saving.sent("/api/me").size(), 1u);
}

// Whether the service answers 200 or 500, logout forgets the tokens and the expiry locally but
// keeps the install id, the anonymous token and the secret.
TEST_F(Backend, LogoutEndsTheSessionAndKeepsTheIdentity) {
    for (const int status : {200, 500}) {
        SCOPED_TRACE(status);
        World w;
        w.giveIdentity();
        w.signIn();
        w.prefs.values["zelk_expires"] = "2030-01-01T00:00:00Z";
        w.api.on("POST", "/api/auth/logout", FakeReply::json(status, "{}"));
        run(w.service->logout());

        const auto sent = w.sent("/api/auth/logout");
        ASSERT_EQ(sent.size(), 1u);
        // The refresh token goes in the body, sent with both the bearer and the anonymous token
        // headers.
        EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh-1"})");
        EXPECT_EQ(World::header(sent[0], "authorization"), "Bearer access-1");
        EXPECT_EQ(World::header(sent[0], "x-anon-token"), "anon-1");
        EXPECT_FALSE(w.service->hasSession());
        EXPECT_FALSE(w.prefs.contains("zelk_expires"));
        EXPECT_EQ(w.prefs.values["zelk_install_id"].toString(), kInstallId);
        EXPECT_EQ(w.secure.at("zelk_anon_token"), "anon-1");
        EXPECT_EQ(w.secure.at("zelk_device_secret"), kSecret);
    }

    // Signed in with an access token alone: nothing to end on the service, still forgotten here.
    World accessOnly;
    accessOnly.secure.values["zelk_access"] = "access-1";
    run(accessOnly.service->logout());
    // With no refresh token there is no logout request, yet the access token is still cleared.
    EXPECT_TRUE(accessOnly.api.requests().empty());
    EXPECT_FALSE(accessOnly.service->hasSession());
}

// A client pointed at a plain http service makes no connection to it.
TEST_F(Backend, RequestsGoOnlyToTheApiHostOverHttps) {
    FakeCore plain;  // answers anything over http
    plain.on("GET", "/api/servers/health", FakeReply::json(200, "[]"));
    test::MemoryPreferenceStore prefs;
    test::MemorySecureStore secure;
    BackendApiOptions o;
    o.apiBaseUrl = plain.baseUrl();
    o.preferences = &prefs;
    o.secureStore = &secure;
    BackendApiService service(o);
    // [] is also this route's failure value, so this line alone cannot show success; the zero
    // connections below show that nothing was sent.
    EXPECT_EQ(show(run(service.getServerHealth())), "[]");
    // With no stored identity the report needs a registration first, which cannot go over http
    // either, so it ends in error.
    EXPECT_EQ(run(service.reportUsage(UsageReport{})), UsageReportResult::error);
    EXPECT_EQ(plain.connections(), 0);
}

// Even with no tokens stored, every request names the client and declares JSON; a GET sends an
// empty body.
TEST_F(Backend, RequestsWithoutTokensStillNameTheClient) {
    World w;
    w.api.on("GET", "/api/servers/health", FakeReply::json(200, "[]"));
    run(w.service->getServerHealth());
    const auto requests = w.api.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(World::header(r, "x-client"), "app");
    EXPECT_EQ(World::header(r, "content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(World::header(r, "x-anon-token"), "<absent>");
    EXPECT_EQ(World::header(r, "authorization"), "<absent>");
    EXPECT_EQ(r.body, "");
}

using test::connectedReport;

// The signatures below were computed outside this code with OpenSSL 3.0.19:
//   printf '%s' '<install id>|1700000000|AAECAwQFBgcICQoL|<rx>|<tx>|<name>|<address>|<protocol>|<0 or 1>' |
//     openssl dgst -sha256 -hmac 'device-secret-for-tests'
TEST_F(Backend, UsageReportIsSentAsSignedJson) {
    World w;
    w.giveIdentity();
    w.api.on("POST", "/api/usage/report-anon", FakeReply::json(200, R"({"ok":true})"));
    // giveIdentity means no install id is drawn, so this report's nonce takes the first 12 random
    // bytes, counted from 0.
    EXPECT_EQ(run(w.service->reportUsage(connectedReport())), UsageReportResult::ok);
    UsageReport idle;
    // A default report: connected is false and the body carries no server fields.
    EXPECT_EQ(run(w.service->reportUsage(idle)), UsageReportResult::ok);

    const auto sent = w.sent("/api/usage/report-anon");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body,
              R"({"rx_bytes":1048576,"tx_bytes":524288,"connected":true,"server_name":"Germany / Frankfurt",)"
              R"("server_address":"127.0.0.1:443","protocol":"VLESS","speed_mbps":12.5,"latency_ms":20.0,)"
              R"("jitter_ms":1.5,"loss_pct":0.0,"session_started_at":"2023-11-14T23:13:20.000","ts":1700000000,)"
              R"("nonce":"AAECAwQFBgcICQoL","sig":"9bd6e753d5449357b3799053a85f35b7c6b721e7fe7826c5094ae97ad4db5b64"})");
    // The second report draws the next 12 random bytes (12..23) as its nonce.
    EXPECT_EQ(sent[1].body.substr(0, sent[1].body.find(",\"nonce\"")),
              R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"speed_mbps":0.0,"ts":1700000000)");
    // The second nonce differs from the first because the counter has moved on; its signature is
    // not checked.
    EXPECT_NE(sent[1].body.find(R"("nonce":"DA0ODxAREhMUFRYX")"), std::string::npos) << sent[1].body;
    EXPECT_EQ(World::header(sent[0], "x-anon-token"), "anon-1");
    // The anonymous route relies on the signature instead of a bearer.
    EXPECT_EQ(World::header(sent[0], "authorization"), "<absent>");
}

// Checks the whole body and signature of a default report against the value computed outside this
// code.
TEST_F(Backend, UsageReportOfADisconnectedIdleInstallation) {
    World w;
    w.giveIdentity();
    w.nextRandom = 0;
    w.api.on("POST", "/api/usage/report-anon", FakeReply::json(200, "{}"));
    run(w.service->reportUsage(UsageReport{}));
    ASSERT_EQ(w.sent("/api/usage/report-anon").size(), 1u);
    EXPECT_EQ(w.sent("/api/usage/report-anon")[0].body,
              R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"speed_mbps":0.0,"ts":1700000000,)"
              R"("nonce":"AAECAwQFBgcICQoL","sig":"b4df2293c67fe6b42f82b43fb824dafd2779d19fb2944cc52cb9b461325ca14c"})");
}

// Signed in, a report goes to the account route with both the bearer and the anonymous token;
// after logout the same report goes to the anonymous route, and each route is used exactly once.
TEST_F(Backend, SignedInReportsGoToTheAccountRouteUntilLogout) {
    World w;
    w.giveIdentity();
    w.signIn();
    w.api.on("POST", "/api/usage/report", FakeReply::json(200, "{}"));
    w.api.on("POST", "/api/usage/report-anon", FakeReply::json(200, "{}"));
    w.api.on("POST", "/api/auth/logout", FakeReply::json(200, "{}"));
    EXPECT_EQ(run(w.service->reportUsage(connectedReport())), UsageReportResult::ok);
    run(w.service->logout());
    EXPECT_EQ(run(w.service->reportUsage(connectedReport())), UsageReportResult::ok);

    const auto signedIn = w.sent("/api/usage/report");
    ASSERT_EQ(signedIn.size(), 1u);
    EXPECT_EQ(World::header(signedIn[0], "authorization"), "Bearer access-1");
    EXPECT_EQ(World::header(signedIn[0], "x-anon-token"), "anon-1");
    ASSERT_EQ(w.sent("/api/usage/report-anon").size(), 1u);
}

// Only a 403 whose body is an object with error "banned" gives banned. The status decides, so the
// same body with 200 is ok, and a 401 is never refreshed.
TEST_F(Backend, UsageReportOutcomes) {
    struct Case {
        const char* name;
        FakeReply answer;
        UsageReportResult result;
    } cases[] = {
        {"2xx", FakeReply::json(204, ""), UsageReportResult::ok},
        {"banned", FakeReply::json(403, R"({"error":"banned"})"), UsageReportResult::banned},
        {"403 for another reason", FakeReply::json(403, R"({"error":"invalid signature"})"), UsageReportResult::error},
        {"403 with the word as a text", FakeReply::json(403, R"("banned")"), UsageReportResult::error},
        {"banned with 200", FakeReply::json(200, R"({"error":"banned"})"), UsageReportResult::ok},
        {"401 is not refreshed", FakeReply::json(401, "{}"), UsageReportResult::error},
        {"5xx", FakeReply::json(500, "{}"), UsageReportResult::error},
        {"stall past the limit", FakeReply::json(200, "{}").after(60s), UsageReportResult::error},
    };
    OutsideLimits stallLimits;
    stallLimits.total = 300ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(std::string(c.name).rfind("stall", 0) == 0 ? stallLimits : OutsideLimits{});
        w.giveIdentity();
        w.signIn();
        w.api.on("POST", "/api/usage/report", c.answer);
        w.api.on("POST", "/api/auth/refresh", FakeReply::json(200, kRefreshed));
        EXPECT_EQ(run(w.service->reportUsage(connectedReport())), c.result);
        // Reports are never refreshed, even though a refresh token and a refresh route are ready.
        EXPECT_EQ(w.sent("/api/auth/refresh").size(), 0u);
    }
}

// A report needs both an anonymous token and a device secret, and registers first when they are
// missing.
TEST_F(Backend, NoReportWithoutAnIdentityToSignWith) {
    // The registration fails: nothing else is sent.
    World failing;
    failing.api.on("POST", "/api/anon/init", FakeReply::json(500, "{}"));
    EXPECT_EQ(run(failing.service->reportUsage(connectedReport())), UsageReportResult::error);
    // The single request is the failed registration.
    EXPECT_EQ(failing.api.requests().size(), 1u);

    // A token without a secret: nothing to sign with.
    World noSecret;
    noSecret.api.on("POST", "/api/anon/init", FakeReply::json(200, R"({"anon_token":"anon-9"})"));
    EXPECT_EQ(run(noSecret.service->reportUsage(connectedReport())), UsageReportResult::error);
    // A secret absent from the registration reply means no report is sent at all.
    EXPECT_EQ(noSecret.sent("/api/usage/report-anon").size(), 0u);

    // A fresh installation registers and then reports.
    World fresh;
    fresh.api.on("POST", "/api/anon/init", FakeReply::json(200, R"({"anon_token":"anon-9","device_secret":"s-9"})"));
    fresh.api.on("POST", "/api/usage/report-anon", FakeReply::json(200, "{}"));
    EXPECT_EQ(run(fresh.service->reportUsage(connectedReport())), UsageReportResult::ok);
    // The report uses the token that the registration just returned.
    EXPECT_EQ(World::header(fresh.sent("/api/usage/report-anon")[0], "x-anon-token"), "anon-9");
}

TEST_F(Backend, InstallIdsComeFromTheSecureRandomSource) {
    test::MemoryPreferenceStore prefs;
    test::MemorySecureStore secure;
    BackendApiOptions o;
    o.preferences = &prefs;
    o.secureStore = &secure;
    BackendApiService service(o);
    // Without o.random the service uses its own random source; the two ids must differ and match
    // the lowercase 8-4-4-4-12 hex layout.
    const QString a = service.generateInstallId();
    const QString b = service.generateInstallId();
    static const QRegularExpression layout(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    EXPECT_TRUE(layout.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zelk::app
