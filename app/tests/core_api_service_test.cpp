#include <gtest/gtest.h>

#include <functional>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/models/data_error.h"
#include "app/services/core_api_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeCore;
using test::FakeReply;
using test::run;

quint16 closedPort() { return test::closedLoopbackPort(); }

std::string show(const QString& s) { return s.toStdString(); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const json::Json& j) { return json::dumpCompact(j); }
std::string show(const std::optional<Profile>& p) { return p ? "profile " + p->id.toStdString() : "null"; }
std::string show(const QList<Profile>& list) { return "profiles " + std::to_string(list.size()); }
std::string show(const std::vector<json::Json>& logs) { return "logs " + std::to_string(logs.size()); }

// The outcome of one call as a short text: its value, or "raises <kind>".
template <class T>
std::string outcome(QCoro::Task<T> task) {
    try {
        return show(run(std::move(task)));
    } catch (const CoreApiError& e) {
        return std::string("raises ") + failureName(e.failure());
    } catch (const DataError&) {
        return "raises data";
    }
}

// A core folder with a stand-in zelkvpn-core.exe that notes each start (its arguments and its
// working folder) and exits.
class StubCoreProgram {
public:
    StubCoreProgram() {
        test::writeScript(QDir(_dir.path()).filePath("zelkvpn-core.exe"),
                          "#!/bin/sh\necho \"args=[$*] cwd=$(pwd)\" >> \"$(dirname \"$0\")/starts\"\n");
    }
    QString dir() const { return _dir.path(); }
    QString starts() const {
        QFile f(QDir(_dir.path()).filePath("starts"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QTemporaryDir _dir;
};

class CoreApiServiceTest : public ::testing::Test {
protected:
    CoreApiService service(QUrl base, QString coreDir, std::chrono::milliseconds limit = 2s) {
        return CoreApiService({.baseUrl = std::move(base),
                               .coreDir = std::move(coreDir),
                               .coreProgram = test::thisProgram(),
                               .requestLimit = limit,
                               .connectLimit = limit,
                               .disconnectLimit = limit,
                               .clock = &_clock});
    }
    bool coreStarted() const { return _clock.sleeps() == std::vector<std::chrono::milliseconds>{500ms}; }

    test::FakeClock _clock;
    StubCoreProgram _program;
};

using Call = std::function<std::string(CoreApiService&)>;

const Call kFetchStatus = [](CoreApiService& s) { return outcome(s.fetchStatus()); };
const Call kFetchProfiles = [](CoreApiService& s) { return outcome(s.fetchProfiles()); };
const Call kImport = [](CoreApiService& s) { return outcome(s.importVless("vless://x")); };
const Call kDelete = [](CoreApiService& s) { return outcome(s.deleteProfile("abc")); };
const Call kConnect = [](CoreApiService& s) { return outcome(s.connectById("abc")); };
const Call kDisconnect = [](CoreApiService& s) { return outcome(s.disconnect()); };
const Call kFetchStats = [](CoreApiService& s) { return outcome(s.fetchStats()); };
const Call kFetchSettings = [](CoreApiService& s) { return outcome(s.fetchSettings()); };
const Call kSetKillSwitch = [](CoreApiService& s) { return outcome(s.setKillSwitchEnabled(true)); };
const Call kSetDnsProtection = [](CoreApiService& s) { return outcome(s.setDnsProtectionEnabled(false)); };
const Call kSetTunDns = [](CoreApiService& s) { return outcome(s.setTunDns({"1.1.1.1"})); };
const Call kFetchLogs = [](CoreApiService& s) { return outcome(s.fetchLogs(300)); };
const Call kClearLogs = [](CoreApiService& s) { return outcome(s.clearLogs()); };

const std::string kZeroStats = R"({"bytes_sent":0,"bytes_received":0,"connection_time":0})";

// Every operation when there is no core on its address: nobody listens there, or a program that
// is not the core's does (this test program, answering everything as a core would). A stranger
// is taken for no core at all: it is sent nothing (no share link, no setting), and what holds the
// address is logged.
TEST_F(CoreApiServiceTest, NoCoreOnTheAddress) {
    struct Case {
        const char* name;
        Call call;
        std::string result;
        bool startsCore;
    };
    const Case cases[] = {
        {"fetchStatus", kFetchStatus, "unknown", true},
        {"fetchProfiles", kFetchProfiles, "profiles 0", true},
        {"importVless", kImport, "null", true},
        {"deleteProfile", kDelete, "false", false},
        {"connectById", kConnect, "false", true},
        {"disconnect", kDisconnect, "false", false},
        {"fetchStats", kFetchStats, kZeroStats, false},
        {"fetchSettings", kFetchSettings, "{}", false},
        {"setKillSwitchEnabled", kSetKillSwitch, "raises socket", false},
        {"setDnsProtectionEnabled", kSetDnsProtection, "raises socket", false},
        {"setTunDns", kSetTunDns, "raises socket", false},
        {"fetchLogs", kFetchLogs, "logs 0", false},
        {"clearLogs", kClearLogs, "false", false},
    };
    FakeCore stranger;
    stranger.on("GET", "/api/status", FakeReply::json(200, R"({"state":"connected"})"));
    stranger.on("GET", "/api/profiles", FakeReply::json(200, R"([{"id":"x"}])"));
    stranger.on("POST", "/api/import", FakeReply::json(200, R"({"id":"x"})"));
    for (const char* path : {"/api/connect", "/api/disconnect", "/api/profiles/delete", "/api/settings"}) {
        stranger.on("POST", path, FakeReply::json(200, "{}"));
    }
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    const QUrl nowhere(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    for (const QUrl& base : {nowhere, stranger.baseUrl()}) {
        for (const auto& c : cases) {
            test::FakeClock fresh;
            CoreApiService s({.baseUrl = base, .coreDir = _program.dir(), .clock = &fresh});
            EXPECT_EQ(c.call(s), c.result) << c.name << " " << base.toString().toStdString();
            EXPECT_EQ(fresh.sleeps().size(), c.startsCore ? 1u : 0u) << c.name;
        }
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(stranger.requests().empty());
    ASSERT_FALSE(warnings.isEmpty());
    const QString holder =
        QStringLiteral("held by pid %1 (%2)").arg(QCoreApplication::applicationPid()).arg(test::thisProgram());
    for (const QString& w : warnings) {
        EXPECT_TRUE(w.contains(QStringLiteral("127.0.0.1:%1 is %2").arg(stranger.port()).arg(holder))) << w.toStdString();
        EXPECT_TRUE(w.contains(QDir(_program.dir()).filePath("zelkvpn-core.exe"))) << w.toStdString();
    }
}

// Each operation against a core that answers, but not as it should.
TEST_F(CoreApiServiceTest, FailureTable) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        FakeReply reply;
        Call call;
        std::string result;
        bool startsCore = false;
    };
    // Qt reads an answer it cannot parse like a connection closed without one: it sends the
    // request again a few times, then reports the connection closed (a socket failure).
    const FakeReply garbage = FakeReply::garbage();
    const FakeReply dropped = FakeReply::closeWithoutAnswer();
    const FakeReply redirect = FakeReply::redirect("/elsewhere");
    const FakeReply hangs = FakeReply::json(200, "{}").after(5s);
    const FakeReply notJson = FakeReply::json(200, "<html>");
    const FakeReply badUtf8 = FakeReply::json(200, "{\"state\":\"\xff\"}");
    const Case cases[] = {
        // fetchStatus reads the body whatever the status.
        {"status ok", "GET", "/api/status", FakeReply::json(200, R"({"state":"connected"})"), kFetchStatus, "connected"},
        {"status on 500", "GET", "/api/status", FakeReply::json(500, R"({"state":"failed"})"), kFetchStatus, "failed"},
        {"status null", "GET", "/api/status", FakeReply::json(200, R"({"state":null})"), kFetchStatus, "unknown"},
        {"status absent", "GET", "/api/status", FakeReply::json(200, "{}"), kFetchStatus, "unknown"},
        {"status array", "GET", "/api/status", FakeReply::json(200, "[]"), kFetchStatus, "raises data"},
        {"status number", "GET", "/api/status", FakeReply::json(200, R"({"state":1})"), kFetchStatus, "raises data"},
        {"status not json", "GET", "/api/status", notJson, kFetchStatus, "raises other"},
        {"status bad utf-8", "GET", "/api/status", badUtf8, kFetchStatus, "raises other"},
        {"status garbage", "GET", "/api/status", garbage, kFetchStatus, "unknown", true},
        {"status dropped", "GET", "/api/status", dropped, kFetchStatus, "unknown", true},
        {"status hangs", "GET", "/api/status", hangs, kFetchStatus, "raises timeout"},
        {"status redirected", "GET", "/api/status", redirect, kFetchStatus, "raises other"},
        // fetchProfiles
        {"profiles object", "GET", "/api/profiles", FakeReply::json(200, "{}"), kFetchProfiles, "profiles 0"},
        {"profiles two", "GET", "/api/profiles", FakeReply::json(200, R"([{"id":"a"},{"id":"b"}])"), kFetchProfiles,
         "profiles 2"},
        {"profiles bad element", "GET", "/api/profiles", FakeReply::json(200, R"([{"id":"a"},3])"), kFetchProfiles,
         "raises data"},
        {"profiles dropped", "GET", "/api/profiles", dropped, kFetchProfiles, "profiles 0", true},
        // importVless reads the body only after a 2xx.
        {"import ok", "POST", "/api/import", FakeReply::json(200, R"({"id":"new"})"), kImport, "profile new"},
        {"import 201", "POST", "/api/import", FakeReply::json(201, R"({"id":"new"})"), kImport, "profile new"},
        {"import refused", "POST", "/api/import", FakeReply::json(400, "not json"), kImport, "null"},
        {"import array", "POST", "/api/import", FakeReply::json(200, "[]"), kImport, "null"},
        {"import not json", "POST", "/api/import", notJson, kImport, "raises other"},
        {"import garbage", "POST", "/api/import", garbage, kImport, "null", true},
        {"import dropped", "POST", "/api/import", dropped, kImport, "null", true},
        // deleteProfile turns everything into false.
        {"delete ok", "POST", "/api/profiles/delete", FakeReply::json(200, "{}"), kDelete, "true"},
        {"delete 404", "POST", "/api/profiles/delete", FakeReply::json(404, "{}"), kDelete, "false"},
        {"delete hangs", "POST", "/api/profiles/delete", hangs, kDelete, "false"},
        // connectById: a status is final.
        {"connect ok", "POST", "/api/connect", FakeReply::json(200, "not read"), kConnect, "true"},
        {"connect 400", "POST", "/api/connect", FakeReply::json(400, "{}"), kConnect, "false"},
        {"connect 404", "POST", "/api/connect", FakeReply::json(404, "{}"), kConnect, "false"},
        {"connect redirected", "POST", "/api/connect", redirect, kConnect, "false"},
        {"connect hangs", "POST", "/api/connect", hangs, kConnect, "raises timeout"},
        // disconnect
        {"disconnect ok", "POST", "/api/disconnect", FakeReply::json(200, "{}"), kDisconnect, "true"},
        {"disconnect 400", "POST", "/api/disconnect", FakeReply::json(400, "{}"), kDisconnect, "false"},
        {"disconnect dropped", "POST", "/api/disconnect", dropped, kDisconnect, "false"},
        {"disconnect garbage", "POST", "/api/disconnect", garbage, kDisconnect, "false"},
        {"disconnect hangs", "POST", "/api/disconnect", hangs, kDisconnect, "raises timeout"},
        // fetchStats: the object as sent, else three zeros.
        {"stats one member", "GET", "/api/stats", FakeReply::json(200, R"({"bytes_sent":5})"), kFetchStats,
         R"({"bytes_sent":5})"},
        {"stats on 500", "GET", "/api/stats", FakeReply::json(500, R"({"error":"x"})"), kFetchStats, R"({"error":"x"})"},
        {"stats not json", "GET", "/api/stats", notJson, kFetchStats, kZeroStats},
        {"stats array", "GET", "/api/stats", FakeReply::json(200, "[1]"), kFetchStats, kZeroStats},
        {"stats garbage", "GET", "/api/stats", garbage, kFetchStats, kZeroStats},
        // fetchSettings: the object as sent, else empty.
        {"settings ok", "GET", "/api/settings", FakeReply::json(200, R"({"killSwitchEnabled":false})"), kFetchSettings,
         R"({"killSwitchEnabled":false})"},
        {"settings not json", "GET", "/api/settings", notJson, kFetchSettings, "{}"},
        {"settings hangs", "GET", "/api/settings", hangs, kFetchSettings, "{}"},
        // the setting writers let every failure through.
        {"set ok", "POST", "/api/settings", FakeReply::json(200, "{}"), kSetKillSwitch, "true"},
        {"set 400", "POST", "/api/settings", FakeReply::json(400, "{}"), kSetDnsProtection, "false"},
        {"set hangs", "POST", "/api/settings", hangs, kSetDnsProtection, "raises timeout"},
        {"set redirected", "POST", "/api/settings", redirect, kSetTunDns, "false"},
        {"set dropped", "POST", "/api/settings", dropped, kSetKillSwitch, "raises socket"},
        // fetchLogs: records or nothing.
        {"logs two", "GET", "/api/logs", FakeReply::json(200, R"({"logs":[{"line":"a"},{"line":"b"}]})"), kFetchLogs,
         "logs 2"},
        {"logs not a list", "GET", "/api/logs", FakeReply::json(200, R"({"logs":{"line":"a"}})"), kFetchLogs, "logs 0"},
        {"logs bad record", "GET", "/api/logs", FakeReply::json(200, R"({"logs":[{"line":"a"},"b"]})"), kFetchLogs,
         "logs 0"},
        {"logs garbage", "GET", "/api/logs", garbage, kFetchLogs, "logs 0"},
        // clearLogs
        {"clear ok", "DELETE", "/api/logs", FakeReply::json(200, "{}"), kClearLogs, "true"},
        {"clear 405", "DELETE", "/api/logs", FakeReply::json(405, "{}"), kClearLogs, "false"},
        {"clear dropped", "DELETE", "/api/logs", dropped, kClearLogs, "false"},
    };
    for (const auto& c : cases) {
        FakeCore core;
        core.on(c.method, c.path, c.reply);
        test::FakeClock fresh;
        const auto limit = test::limitFor(c.reply);
        CoreApiService s({.baseUrl = core.baseUrl(),
                          .coreDir = _program.dir(),
                          .coreProgram = test::thisProgram(),
                          .requestLimit = limit,
                          .connectLimit = limit,
                          .disconnectLimit = limit,
                          .clock = &fresh});
        EXPECT_EQ(c.call(s), c.result) << c.name;
        EXPECT_EQ(fresh.sleeps().size(), c.startsCore ? 1u : 0u) << c.name;
        EXPECT_GE(core.count(c.method, c.path), 1) << c.name;
        EXPECT_EQ(core.count("GET", "/elsewhere"), 0) << c.name;
    }
}

// Qt's errors that the fake core cannot provoke (Qt reads every malformed answer as a closed
// connection), checked against the table directly.
TEST(CoreFailure, QtErrorsMapOntoTheFailureKinds) {
    using E = QNetworkReply::NetworkError;
    struct Case {
        E error;
        CoreFailure failure;
    };
    const Case cases[] = {
        {E::ConnectionRefusedError, CoreFailure::socket},  {E::RemoteHostClosedError, CoreFailure::socket},
        {E::ProtocolFailure, CoreFailure::protocol},       {E::ProtocolUnknownError, CoreFailure::protocol},
        {E::TooManyRedirectsError, CoreFailure::protocol}, {E::TimeoutError, CoreFailure::timeout},
        {E::OperationCanceledError, CoreFailure::other},   {E::ProxyConnectionRefusedError, CoreFailure::other},
        {E::ContentNotFoundError, CoreFailure::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyNetworkError(c.error), c.failure) << int(c.error);
}

// The core's busy answer, with the Retry-After it carries (none: without the header).
FakeReply busy(std::optional<std::string> retryAfter, int status = 503) {
    FakeReply reply = FakeReply::json(status, R"({"error":"server busy"})");
    if (retryAfter) reply.headers.emplace_back("Retry-After", *retryAfter);
    return reply;
}

TEST(BusyWait, ReadsRetryAfterOfA503Only) {
    struct Case {
        int status;
        std::optional<QByteArray> retryAfter;
        std::optional<std::chrono::milliseconds> wait;
    };
    const Case cases[] = {
        {503, "1", 1s},
        {503, " 3 ", 3s},
        {503, "0", 0s},
        {503, "5", 5s},
        {503, "6", 5s},                              // held at the cap
        {503, "99999999999999999999999", 5s},        // longer than any integer
        {503, "", 1s},                               // present, but no number
        {503, "soon", 1s},                           // garbled
        {503, "-1", 1s},                             // not delta-seconds
        {503, "1.5", 1s},                            // not delta-seconds
        {503, "Wed, 21 Oct 2015 07:28:00 GMT", 1s},  // a date: not read
        {503, std::nullopt, std::nullopt},           // not the busy check's answer
        {500, "1", std::nullopt},                    // another failure
        {502, "1", std::nullopt},
        {429, "1", std::nullopt},
        {200, "1", std::nullopt},
    };
    for (const auto& c : cases) {
        const CoreAnswer answer{c.status, {}, c.retryAfter};
        EXPECT_EQ(busyWait(answer), c.wait) << c.status << " " << c.retryAfter.value_or("(none)").toStdString();
    }
}

// The core answers busy before it runs any handler, so every route may be asked again: after the
// wait the core asks for, while the call's time limit has room for it. A failure that is not the
// busy answer is not repeated, and the status is read once.
TEST_F(CoreApiServiceTest, BusyAnswersAreAskedAgainWithinTheLimit) {
    using ms = std::chrono::milliseconds;
    struct Case {
        const char* name;
        Call call;
        const char *method, *path;
        std::vector<FakeReply> first;  // one-shot replies, before the standing one
        FakeReply standing;
        ms limit;
        std::string result;
        int requests;
        std::vector<ms> waits;
    };
    const FakeReply ok = FakeReply::json(200, R"({"id":"new","logs":[{"line":"a"}]})");
    const Case cases[] = {
        {"disconnect, busy then done", kDisconnect, "POST", "/api/disconnect", {busy("1")}, ok, 30s, "true", 2, {1s}},
        {"connect, twice", kConnect, "POST", "/api/connect", {busy("1"), busy("2")}, ok, 30s, "true", 3, {1s, 2s}},
        {"setting, busy then done", kSetKillSwitch, "POST", "/api/settings", {busy("0")}, ok, 30s, "true", 2, {0s}},
        {"import, busy then done", kImport, "POST", "/api/import", {busy("x")}, ok, 30s, "profile new", 2, {1s}},
        {"logs, busy then done", kFetchLogs, "GET", "/api/logs", {busy("1")}, ok, 30s, "logs 1", 2, {1s}},
        // Sent at 0, 3 and 6 s; the next wait would end at 9 s, past the 8 s limit.
        {"disconnect, busy past the limit", kDisconnect, "POST", "/api/disconnect", {}, busy("3"), 8s, "false", 3, {3s, 3s}},
        // Sent at 0, 5 and 10 s: a minute asked for is waited 5 s at most.
        {"connect, busy past the limit", kConnect, "POST", "/api/connect", {}, busy("60"), 12s, "false", 3, {5s, 5s}},
        {"clear logs, busy past the limit", kClearLogs, "DELETE", "/api/logs", {}, busy("3"), 8s, "false", 3, {3s, 3s}},
        {"disconnect, 503 without Retry-After",
         kDisconnect,
         "POST",
         "/api/disconnect",
         {busy(std::nullopt)},
         ok,
         30s,
         "false",
         1,
         {}},
        {"disconnect, 500 with Retry-After",
         kDisconnect,
         "POST",
         "/api/disconnect",
         {busy("1", 500)},
         ok,
         30s,
         "false",
         1,
         {}},
        {"status, busy", kFetchStatus, "GET", "/api/status", {busy("1")}, ok, 30s, "unknown", 1, {}},
    };
    static QStringList warnings;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    for (const auto& c : cases) {
        warnings.clear();
        FakeCore core;
        for (const FakeReply& reply : c.first) core.once(c.method, c.path, reply);
        core.on(c.method, c.path, c.standing);
        test::FakeClock fresh;
        CoreApiService s({.baseUrl = core.baseUrl(),
                          .coreDir = _program.dir(),
                          .coreProgram = test::thisProgram(),
                          .requestLimit = c.limit,
                          .connectLimit = c.limit,
                          .disconnectLimit = c.limit,
                          .clock = &fresh});
        EXPECT_EQ(c.call(s), c.result) << c.name;
        EXPECT_EQ(core.count(c.method, c.path), c.requests) << c.name;
        EXPECT_EQ(fresh.sleeps(), c.waits) << c.name;
        // Given up on a busy core: the log says so.
        const bool gaveUp = c.result == "false" && !c.waits.empty();
        EXPECT_EQ(warnings.size(), gaveUp ? 1 : 0) << c.name;
        if (gaveUp && !warnings.isEmpty()) {
            EXPECT_TRUE(warnings.first().contains(QStringLiteral("%1 %2: the core was busy").arg(c.method, c.path)))
                << warnings.first().toStdString();
        }
    }
    qInstallMessageHandler(previous);
}

// A connect its caller no longer wants (the user has disconnected during the wait) is not sent
// again: the core's busy answer is the answer.
TEST_F(CoreApiServiceTest, ABusyConnectIsNotSentAgainOnceNoLongerWanted) {
    FakeCore core;
    core.once("POST", "/api/connect", busy("1"));
    core.on("POST", "/api/connect", FakeReply::json(200, "{}"));
    bool wanted = true;
    _clock.onSleep([&](std::chrono::milliseconds) { wanted = false; });
    auto s = service(core.baseUrl(), _program.dir(), 30s);
    EXPECT_FALSE(run(s.connectById("p", [&] { return wanted; })));
    EXPECT_EQ(core.count("POST", "/api/connect"), 1);
    EXPECT_EQ(_clock.sleeps(), std::vector<std::chrono::milliseconds>{1s});
    EXPECT_EQ(s.lastConnectRefusal(), QString("server busy"));
}

TEST_F(CoreApiServiceTest, RequestsCarryTheDocumentedBodies) {
    FakeCore core;
    core.on("POST", "/api/import", FakeReply::json(200, "{}"));
    core.on("POST", "/api/settings", FakeReply::json(200, "{}"));
    core.on("POST", "/api/disconnect", FakeReply::json(200, "{}"));
    core.on("POST", "/api/connect", FakeReply::json(200, "{}"));
    core.on("POST", "/api/profiles/delete", FakeReply::json(200, "{}"));
    core.on("GET", "/api/logs", FakeReply::json(200, R"({"logs":[]})"));
    auto s = service(core.baseUrl(), _program.dir());

    run(s.importVless("vless://u@h:1#<n>"));
    run(s.importVless("vless://u@h:1", QString("Name"), QString("DE")));
    run(s.setTunDns({"1.1.1.1", "8.8.8.8"}));
    run(s.setTunDns({}));
    run(s.setDnsProtectionEnabled(true));
    run(s.setKillSwitchEnabled(false));
    run(s.connectById("id-1"));
    run(s.deleteProfile("id-2"));
    run(s.disconnect());
    run(s.fetchLogs(300));

    struct Expected {
        const char *method, *target, *body;
    };
    const Expected expected[] = {
        {"POST", "/api/import", R"({"url":"vless://u@h:1#<n>","name":"","country":""})"},
        {"POST", "/api/import", R"({"url":"vless://u@h:1","name":"Name","country":"DE"})"},
        {"POST", "/api/settings", R"({"tunDns":["1.1.1.1","8.8.8.8"]})"},
        {"POST", "/api/settings", R"({"tunDns":[]})"},
        {"POST", "/api/settings", R"({"dnsProtectionEnabled":true})"},
        {"POST", "/api/settings", R"({"killSwitchEnabled":false})"},
        {"POST", "/api/connect", R"({"id":"id-1"})"},
        {"POST", "/api/profiles/delete", R"({"id":"id-2"})"},
        {"POST", "/api/disconnect", ""},
        {"GET", "/api/logs?limit=300", ""},
    };
    const auto requests = core.requests();
    ASSERT_EQ(requests.size(), std::size(expected));
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        EXPECT_EQ(r.method, expected[i].method) << i;
        EXPECT_EQ(r.target, expected[i].target) << i;
        if (*expected[i].body) {
            // Compared as parsed values in member order (the client may escape <, > and &).
            EXPECT_EQ(json::parse(r.body).value(), json::parse(expected[i].body).value()) << i;
        } else {
            EXPECT_EQ(r.body, "") << i;
        }
        if (*expected[i].body) {
            EXPECT_EQ(r.headers.at("content-type"), "application/json; charset=utf-8") << i;
        }
        // No connection is kept for a later call.
        EXPECT_EQ(r.headers.at("connection"), "close") << i;
    }
}

TEST_F(CoreApiServiceTest, DeleteWithEmptyIdSendsNothing) {
    FakeCore core;
    auto s = service(core.baseUrl(), _program.dir());
    EXPECT_FALSE(run(s.deleteProfile("")));
    EXPECT_TRUE(core.requests().empty());
}

// The first attempt cannot reach the core; while the client waits for the core it started, the
// fake core changes to how the second attempt finds it.
TEST_F(CoreApiServiceTest, ConnectStartsTheCoreAndAsksOnceMore) {
    struct Case {
        const char* name;
        FakeReply second;
        bool result;
    };
    const Case cases[] = {
        {"closed, then accepted", FakeReply::json(200, "{}"), true},
        {"closed, then refused", FakeReply::json(400, "{}"), false},
        {"closed, then a hang", FakeReply::json(200, "{}").after(5s), false},
        {"closed, then dropped", FakeReply::closeWithoutAnswer(), false},
        {"closed, then garbage", FakeReply::garbage(), false},
    };
    for (const auto& c : cases) {
        FakeCore core;
        core.setCloseAfterAccept(true);
        test::FakeClock fresh;
        int attemptsBefore = -1;
        fresh.onSleep([&](std::chrono::milliseconds) {
            attemptsBefore = core.count("POST", "/api/connect");
            core.setCloseAfterAccept(false);
            core.on("POST", "/api/connect", c.second);
        });
        const auto limit = test::limitFor(c.second);
        CoreApiService s({.baseUrl = core.baseUrl(),
                          .coreDir = _program.dir(),
                          .coreProgram = test::thisProgram(),
                          .requestLimit = limit,
                          .connectLimit = limit,
                          .disconnectLimit = limit,
                          .clock = &fresh});
        EXPECT_EQ(run(s.connectById("p")), c.result) << c.name;
        EXPECT_EQ(fresh.sleeps(), std::vector<std::chrono::milliseconds>{500ms}) << c.name;
        // One more attempt after the core start; Qt itself resends one that was dropped.
        const int after = core.count("POST", "/api/connect") - attemptsBefore;
        if (c.second.kind == FakeReply::Kind::answer) {
            EXPECT_EQ(after, 1) << c.name;
        } else {
            EXPECT_GE(after, 1) << c.name;
        }
    }
}

TEST_F(CoreApiServiceTest, RefusalsAreFinal) {
    for (int status : {400, 404, 500}) {
        FakeCore core;
        core.on("POST", "/api/connect", FakeReply::json(status, R"({"error":"profile not found"})"));
        auto s = service(core.baseUrl(), _program.dir());
        EXPECT_FALSE(run(s.connectById("p"))) << status;
        EXPECT_EQ(core.count("POST", "/api/connect"), 1) << status;
        EXPECT_TRUE(_clock.sleeps().empty()) << status;
    }
}

TEST_F(CoreApiServiceTest, WithoutTheCoreProgramNothingIsStartedOrRepeated) {
    FakeCore core;
    core.setCloseAfterAccept(true);
    QTemporaryDir empty;
    auto s = service(core.baseUrl(), empty.path());
    // The repeat of a connect comes only after a core start, which would have waited.
    EXPECT_FALSE(run(s.connectById("p")));
    EXPECT_EQ(run(s.fetchStatus()), "unknown");
    EXPECT_TRUE(run(s.fetchProfiles()).isEmpty());
    EXPECT_TRUE(_clock.sleeps().empty());
}

TEST_F(CoreApiServiceTest, CoreIsStartedFromItsFolderWithoutArguments) {
    auto s = service(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort())), _program.dir());
    EXPECT_EQ(run(s.fetchStatus()), "unknown");
    ASSERT_TRUE(test::spinUntil([&] { return !_program.starts().isEmpty(); }));
    EXPECT_EQ(_program.starts(), QStringLiteral("args=[] cwd=%1\n").arg(QDir(_program.dir()).canonicalPath()));
    EXPECT_TRUE(coreStarted());
}

TEST_F(CoreApiServiceTest, ProxySettingsOfTheEnvironmentAreIgnored) {
    FakeCore core;
    core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"disconnected"})"));
    const QUrl deadProxy(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    const QByteArray old = qgetenv("http_proxy");
    qputenv("http_proxy", deadProxy.toString().toUtf8());
    qputenv("HTTP_PROXY", deadProxy.toString().toUtf8());
    auto s = service(core.baseUrl(), _program.dir());
    EXPECT_EQ(run(s.fetchStatus()), "disconnected");
    qputenv("http_proxy", old);
    qunsetenv("HTTP_PROXY");
}

}  // namespace
}  // namespace zelk::app
