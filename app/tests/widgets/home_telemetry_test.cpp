// The main screen's duties against the maker's web API, on cloudsim over HTTPS: the signed
// session and periodic usage reports of a connection on the built core and the simulated host
// (a stepped clock makes the 15-second spacing exact), the blocked account, the telemetry row,
// and the notification banner and toasts with dismissals kept across a restart. Scripted HTTPS
// answers add the failures cloudsim does not give. Screenshots of each state.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "app/components/connection_button.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/snackbar_host.h"
#include "app/models/local_timestamp.h"
#include "app/screens/account/account_controller.h"
#include "app/screens/account/account_screen.h"
#include "app/screens/home/home_telemetry.h"
#include "app/services/backend_api_service.h"
#include "app/services/ini_preference_store.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::find;
using test::findVisible;
using test::settle;
using test::shot;
using test::spinUntil;

using zelk::testing::kConnectableLink;
const QString kInstallId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

Profile presetIn(QString country, QString city, QString id = QStringLiteral("00112233445566778899aabbccddeeff")) {
    return Profile(std::move(id), city + QStringLiteral(" 1"), std::move(country), std::move(city),
                   QStringLiteral("127.0.0.1"), 443, {}, QStringLiteral("preset"));
}

// The reports cloudsim accepted, in order: the route and the report.
struct AcceptedReport {
    QString route;
    json::Json body;
    bool connected() const { return body.at("connected").get<bool>(); }
};

std::vector<AcceptedReport> acceptedReports(const QString& path) {
    std::vector<AcceptedReport> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const qsizetype blank = line.indexOf(' ');
        if (blank < 0) continue;
        auto body = json::parse(line.mid(blank + 1).toStdString());
        if (body) out.push_back({QString::fromUtf8(line.left(blank)), *body});
    }
    return out;
}

QString openDialogText(QWidget* window) {
    const auto entries = ui::OverlayHost::of(window)->entries();
    if (entries.isEmpty()) return {};
    auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
    if (!dialog) return {};
    return dialog->title() + " | " + dialog->findChild<QLabel*>("dialogMessage")->text();
}

// The web API client of the screens: on the given service, the harness's preferences, a secure
// store of its own and, when given, a clock.
void giveBackend(test::HomeHarness& h, test::MemorySecureStore& secure, QUrl api, Clock* clock = nullptr) {
    h.context.secureStore = &secure;
    h.context.makeBackend = [&h, &secure, api, clock] {
        BackendApiOptions o;
        o.apiBaseUrl = api;
        o.preferences = h.context.preferences;
        o.secureStore = &secure;
        o.clock = clock;
        return std::make_unique<BackendApiService>(o);
    };
}

// A connection on the built core and the simulated host, its reports to cloudsim.
class ReportsOnRealCore : public ::testing::Test {
protected:
    void start(QStringList cloudOptions) {
        test::trustDevelopmentCa();
        _reportsLog = _dir.filePath(QStringLiteral("reports.log"));
        // A wide window: the stepped clock runs ahead of cloudsim's.
        cloudOptions << QStringLiteral("--reports-log") << _reportsLog << QStringLiteral("--report-window")
                     << QStringLiteral("31536000");
        _cloud = std::make_unique<test::CloudsimProcess>(cloudOptions);
        ASSERT_TRUE(_cloud->listening()) << _cloud->errors().toStdString();
        _home.writeAppJson(json::Json{{"LocalSocksPort", test::closedLoopbackPort()}});
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto port = _core->waitListening();
        ASSERT_TRUE(port) << _core->stderrText();
        _h = std::make_unique<test::HomeHarness>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port)), _noCore.path(),
                                                 test::builtCoreProgram());
        const auto imported = test::run(_h->api.importVless(kConnectableLink));
        ASSERT_TRUE(imported);
        // The core connects by id; the screen takes it for the maker's Frankfurt server.
        _profile = presetIn(QStringLiteral("Germany"), QStringLiteral("Frankfurt"), imported->id);
        auto opened = winsim::Host::open({_home.dataDir() / "winsim-host.json", _home.dataDir() / "winsim-commands.log"},
                                         std::nullopt);
        ASSERT_TRUE(opened) << opened.error().message();
        _host = *opened;
        _h->preferences.values["zelk_install_id"] = kInstallId;
        _h->context.endpoints.publicAddress = _cloud->baseUrl();
    }

    void TearDown() override {
        if (_h && _h->controller) {
            if (_h->controller->telemetry()) {
                EXPECT_TRUE(spinUntil([&] { return _h->controller->telemetry()->idle(); }));
            }
            EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));
            EXPECT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
        }
    }

    void build() {
        _h->build();
        _h->controller->setAutoSelect(false);
        _h->controller->setSelectedProfile(_profile);
    }

    QTemporaryDir _dir;
    QString _reportsLog;
    std::unique_ptr<test::CloudsimProcess> _cloud;
    testing::CoreHome _home;
    std::unique_ptr<testing::CoreProcess> _core;
    QTemporaryDir _noCore;
    std::unique_ptr<test::HomeHarness> _h;
    test::MemorySecureStore _secure;
    Profile _profile;
    std::shared_ptr<winsim::Host> _host;
};

TEST_F(ReportsOnRealCore, SessionReportsAndPeriodicReportsFifteenSecondsApart) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    // Whole seconds from a whole second: a report's "ts" is the stepped clock's time when it was
    // due.
    const QDateTime connectedAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    test::FakeClock clock(connectedAt);
    giveBackend(*_h, _secure, _cloud->baseUrl(), &clock);
    // The installation has its identity already, so nothing waits between a report's time and
    // its signature.
    ASSERT_TRUE(test::run(_h->context.makeBackend()->ensureAnon()));
    _h->context.clock = &clock;
    _h->context.intervals.statistics = 1s;
    // The tunnel counts 125,000 bytes in and 25,000 out every second of the stepped clock.
    constexpr int64_t kIn = 125'000, kOut = 25'000;
    clock.onSleep([&](std::chrono::milliseconds) {
        const int64_t seconds = clock.elapsed().count() / 1000;
        ASSERT_TRUE(_host->transact([&](winsim::HostState& s, winsim::SimState&) {
            if (winsim::Adapter* tun = winsim::findAdapter(s, "ZelkVPN")) {
                tun->inOctets = uint64_t(kIn * seconds);
                tun->outOctets = uint64_t(kOut * seconds);
            }
        }));
    });
    build();
    // The reports by kind; the periodic ones by time (one may still be on its way when the
    // session ends).
    struct Kinds {
        std::vector<AcceptedReport> connect, periodic, disconnect;
    };
    const auto kinds = [&] {
        Kinds k;
        for (const auto& r : acceptedReports(_reportsLog))
            (!r.connected() ? k.disconnect : r.body["rx_bytes"] == 0 ? k.connect : k.periodic).push_back(r);
        std::stable_sort(k.periodic.begin(), k.periodic.end(),
                         [](const auto& a, const auto& b) { return a.body["ts"] < b.body["ts"]; });
        return k;
    };
    test::run(_h->controller->toggleConnection());
    ASSERT_TRUE(_h->controller->isConnected()) << _core->stderrText();
    // The connect report was awaited by the connect.
    ASSERT_EQ(kinds().connect.size(), 1u);
    ASSERT_TRUE(spinUntil([&] { return kinds().periodic.size() >= 3; }, 60s));
    test::run(_h->controller->toggleConnection());
    ASSERT_FALSE(_h->controller->isConnected());
    ASSERT_EQ(kinds().disconnect.size(), 1u);  // the disconnect report was awaited too
    EXPECT_TRUE(spinUntil([&] { return !_h->controller->telemetry()->state().reportInFlight; }));
    const Kinds reports = kinds();
    ASSERT_EQ(reports.connect.size(), 1u);

    // At connect: no traffic, the session's start, the server as the maker names it.
    const json::Json& first = reports.connect.front().body;
    EXPECT_EQ(reports.connect.front().route, "/usage/report-anon");
    EXPECT_TRUE(first["connected"].get<bool>());
    EXPECT_EQ(first["rx_bytes"], 0);
    EXPECT_EQ(first["tx_bytes"], 0);
    EXPECT_EQ(first["speed_mbps"], 0.0);
    EXPECT_EQ(first["server_name"], "Germany / Frankfurt");
    EXPECT_EQ(first["server_address"], "127.0.0.1:443");
    EXPECT_EQ(first["protocol"], "VLESS");
    EXPECT_EQ(first["session_started_at"], LocalTimestamp::fromDateTime(connectedAt).toIso8601().toStdString());
    EXPECT_FALSE(first.contains("latency_ms"));

    // While connected: at least 15 s apart, each counting the traffic since the previous one.
    int64_t previousTs = connectedAt.toSecsSinceEpoch();
    for (size_t i = 0; i < reports.periodic.size(); ++i) {
        const json::Json& r = reports.periodic[i].body;
        const int64_t ts = r["ts"].get<int64_t>();
        const int64_t gap = ts - previousTs;
        EXPECT_GE(gap, 15) << "report " << i;
        EXPECT_EQ(r["rx_bytes"].get<int64_t>(), kIn * gap) << "report " << i;
        EXPECT_EQ(r["tx_bytes"].get<int64_t>(), kOut * gap) << "report " << i;
        EXPECT_DOUBLE_EQ(r["speed_mbps"].get<double>(), double((kIn + kOut) * gap) * 8 / (double(gap) * 1e6));
        EXPECT_EQ(r["session_started_at"], first["session_started_at"]);
        EXPECT_EQ(r["server_name"], "Germany / Frankfurt");
        previousTs = ts;
    }

    // At disconnect: the selected server, no traffic, no session start.
    const json::Json& last = reports.disconnect.front().body;
    EXPECT_EQ(last["rx_bytes"], 0);
    EXPECT_EQ(last["tx_bytes"], 0);
    EXPECT_EQ(last["speed_mbps"], 0.0);
    EXPECT_EQ(last["server_name"], "Germany / Frankfurt");
    EXPECT_FALSE(last.contains("session_started_at"));
}

// Closed to the tray for a while and shown again: the samples come five seconds apart and read
// ahead, so each is a period late, and the periodic reports still count every byte the core
// counted, once: together they hold the core's totals at the last one.
TEST_F(ReportsOnRealCore, PeriodicReportsCountTheSameBytesWhileNobodySeesTheFigures) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const QDateTime connectedAt = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch());
    test::FakeClock clock(connectedAt);
    giveBackend(*_h, _secure, _cloud->baseUrl(), &clock);
    ASSERT_TRUE(test::run(_h->context.makeBackend()->ensureAnon()));
    _h->context.clock = &clock;
    _h->context.intervals.statistics = 1s;
    _h->context.intervals.statisticsUnseen = 5s;
    constexpr int64_t kIn = 125'000, kOut = 25'000;
    clock.onSleep([&](std::chrono::milliseconds) {
        const int64_t seconds = clock.elapsed().count() / 1000;
        ASSERT_TRUE(_host->transact([&](winsim::HostState& s, winsim::SimState&) {
            if (winsim::Adapter* tun = winsim::findAdapter(s, "ZelkVPN")) {
                tun->inOctets = uint64_t(kIn * seconds);
                tun->outOctets = uint64_t(kOut * seconds);
            }
        }));
    });
    build();
    // The periodic reports by time: connected, with traffic.
    const auto periodic = [&] {
        std::vector<AcceptedReport> out;
        for (const auto& r : acceptedReports(_reportsLog))
            if (r.connected() && r.body["rx_bytes"] != 0) out.push_back(r);
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.body["ts"] < b.body["ts"]; });
        return out;
    };
    const auto reportedAfter = [&](int64_t ts) {
        const auto all = periodic();
        return std::count_if(all.begin(), all.end(),
                             [&](const auto& r) { return r.body["ts"].template get<int64_t>() > ts; });
    };
    test::run(_h->controller->toggleConnection());
    ASSERT_TRUE(_h->controller->isConnected()) << _core->stderrText();
    ASSERT_TRUE(spinUntil([&] { return !periodic().empty(); }, 60s));

    _h->window.hide();
    settle();
    ASSERT_FALSE(_h->controller->figuresOnScreen());
    const int64_t hiddenAt = clock.now().toSecsSinceEpoch();
    ASSERT_TRUE(spinUntil([&] { return reportedAfter(hiddenAt) >= 2; }, 60s));
    const size_t hiddenSleeps = clock.sleeps().size();
    _h->window.show();
    settle();
    // Shown: the first report after may come from the last sample read ahead; the second is
    // fresh, so its totals are the tunnel's at its time.
    const int64_t shownAt = clock.now().toSecsSinceEpoch();
    ASSERT_TRUE(spinUntil([&] { return reportedAfter(shownAt) >= 2; }, 60s));
    test::run(_h->controller->toggleConnection());
    ASSERT_FALSE(_h->controller->isConnected());
    EXPECT_TRUE(spinUntil([&] { return !_h->controller->telemetry()->state().reportInFlight; }));
    EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));

    const std::vector<std::chrono::milliseconds> sleeps = clock.sleeps();
    EXPECT_NE(std::find(sleeps.begin(), sleeps.begin() + hiddenSleeps, 5s), sleeps.begin() + hiddenSleeps);
    EXPECT_EQ(sleeps.back(), 1s);
    const std::vector<AcceptedReport> reports = periodic();
    int64_t rx = 0, tx = 0;
    for (const auto& r : reports) {
        rx += r.body["rx_bytes"].get<int64_t>();
        tx += r.body["tx_bytes"].get<int64_t>();
    }
    const int64_t last = reports.back().body["ts"].get<int64_t>() - connectedAt.toSecsSinceEpoch();
    EXPECT_EQ(rx, kIn * last);
    EXPECT_EQ(tx, kOut * last);
}

TEST_F(ReportsOnRealCore, ABannedInstallationIsDisconnectedAndBlocked) {
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--ban"), kInstallId}));
    giveBackend(*_h, _secure, _cloud->baseUrl());
    build();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    test::click(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return _h->controller->status().phase() == ConnectionPhase::blocked; }, 30s))
        << _core->stderrText();
    const auto phases = _h->phases();
    EXPECT_EQ(phases.back(), ConnectionPhase::blocked);
    EXPECT_NE(std::find(phases.begin(), phases.end(), ConnectionPhase::connected), phases.end());
    EXPECT_FALSE(_h->controller->isConnected());
    EXPECT_FALSE(_h->controller->isConnecting());
    EXPECT_EQ(_h->controller->status().error(), "Access blocked");
    EXPECT_EQ(find<QLabel>(_h->view, "statusLine")->text(), "Connection blocked");
    EXPECT_TRUE(spinUntil([&] { return _h->trayStates() == (std::vector<bool>{true, false}); }));
    EXPECT_EQ(test::run(_h->api.fetchStatus()), "disconnected");
    EXPECT_EQ(winsim::findAdapter(*_host->snapshot(), "ZelkVPN"), nullptr);
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&_h->window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&_h->window), "Connection Error | Access blocked. Contact support.");
    EXPECT_TRUE(acceptedReports(_reportsLog).empty());
    test::AnimationClock::instance().advance(300ms);
    shot(&_h->window, "home_banned_dialog");
    for (auto* e : ui::OverlayHost::of(&_h->window)->entries()) e->remove();
    _h->controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    EXPECT_TRUE(findVisible(_h->view, "diagnoseButton"));
    EXPECT_FALSE(findVisible(_h->view, "retryButton"));
    shot(&_h->window, "home_banned");
}

// Reports of connections on a scripted core to a scripted service: the answers cloudsim does
// not give on its own schedule.
class ReportsOnAScriptedService : public ::testing::Test {
protected:
    ReportsOnAScriptedService() {
        test::trustDevelopmentCa();
        // Connected as far as the core's state goes: a statistics read that fails on a loaded
        // machine (zeros) makes the screen ask, and must not end the connection.
        _core.on("GET", "/api/status", test::FakeReply::json(200, R"({"state":"connected"})"));
        _core.on("POST", "/api/connect", test::FakeReply::json(200, R"({"status":"connected"})"));
        _core.on("POST", "/api/disconnect", test::FakeReply::json(200, R"({"status":"disconnected"})"));
        _core.on("GET", "/api/settings", test::FakeReply::json(200, "{}"));
        _core.on("GET", "/api/stats",
                 test::FakeReply::json(200, R"({"bytes_sent":1000,"bytes_received":4000,"connection_time":0})"));
        _api.on("POST", "/api/anon/init", test::FakeReply::json(200, R"({"anon_token":"anon","device_secret":"secret"})"));
        _api.on("GET", "/api/servers/health", test::FakeReply::json(200, "[]"));
        _api.on("GET", "/api/servers/metrics", test::FakeReply::json(200, "[]"));
        _api.on("GET", "/api/public/notifications", test::FakeReply::json(200, "[]"));
        _h = std::make_unique<test::HomeHarness>(_core.baseUrl(), _noCore.path());
        giveBackend(*_h, _secure, _api.baseUrl(), &_clock);
        _h->context.clock = &_clock;
        _h->context.intervals.statistics = 1s;
    }
    void TearDown() override {
        if (_h->controller->isConnected()) test::run(_h->controller->toggleConnection());
        EXPECT_TRUE(spinUntil([&] { return _h->controller->telemetry()->idle(); }));
        EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));
        EXPECT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
    }
    std::vector<json::Json> reportsSent() const {
        std::vector<json::Json> out;
        for (const auto& r : _api.requests())
            if (r.path() == "/api/usage/report-anon") out.push_back(*json::parse(r.body));
        return out;
    }

    test::FakeCore _core;
    test::FakeCore _api{test::FakeCore::Transport::https};
    QTemporaryDir _noCore;
    test::MemorySecureStore _secure;
    test::FakeClock _clock;
    std::unique_ptr<test::HomeHarness> _h;
};

TEST_F(ReportsOnAScriptedService, TheUsersOwnServersAreNeverReported) {
    _h->build();
    _h->controller->setAutoSelect(false);
    Profile own = presetIn(QStringLiteral("Germany"), QStringLiteral("Frankfurt"));
    own.source = QStringLiteral("user");
    _h->controller->setSelectedProfile(own);
    test::run(_h->controller->toggleConnection());
    ASSERT_TRUE(_h->controller->isConnected());
    ASSERT_TRUE(spinUntil([&] { return _clock.elapsed() >= 40s; }));
    test::run(_h->controller->toggleConnection());
    EXPECT_TRUE(reportsSent().empty());
    EXPECT_EQ(_api.count("GET", "/api/servers/health"), 1);  // telemetry goes on
}

TEST_F(ReportsOnAScriptedService, AnErrorCountsAsReportedAndABanEndsTheConnection) {
    _api.once("POST", "/api/usage/report-anon", test::FakeReply::json(200, R"({"ok":true})"));       // at connect
    _api.once("POST", "/api/usage/report-anon", test::FakeReply::json(500, R"({"error":"busy"})"));  // periodic
    _api.on("POST", "/api/usage/report-anon", test::FakeReply::json(403, R"({"error":"banned"})"));
    // The installation has its identity already: a periodic report that had to ask for one would
    // be stamped after the stepped clock ran on while it waited, and come early after its time.
    ASSERT_TRUE(test::run(_h->context.makeBackend()->ensureAnon()));
    _h->build();
    _h->controller->setAutoSelect(false);
    _h->controller->setSelectedProfile(presetIn(QStringLiteral("Germany"), QStringLiteral("Frankfurt")));
    test::run(_h->controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return _h->controller->status().phase() == ConnectionPhase::blocked; }, 30s));
    EXPECT_FALSE(_h->controller->isConnected());
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
    EXPECT_TRUE(spinUntil([&] { return _h->trayStates() == (std::vector<bool>{true, false}); }));
    const auto reports = reportsSent();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1]["rx_bytes"], 4000);
    EXPECT_EQ(reports[1]["tx_bytes"], 1000);
    // The failed interval counts as reported: the next report starts from its totals.
    EXPECT_EQ(reports[2]["rx_bytes"], 0);
    EXPECT_EQ(reports[2]["tx_bytes"], 0);
    EXPECT_GE(reports[2]["ts"].get<int64_t>() - reports[1]["ts"].get<int64_t>(), 15);
}

// The main screen without a connection: its core is scripted and never asked to connect.
class NoticesOnTheMainScreen : public ::testing::Test {
protected:
    NoticesOnTheMainScreen() { test::trustDevelopmentCa(); }

    std::unique_ptr<test::HomeHarness> harness(QUrl api, PreferenceStore* preferences = nullptr) {
        auto h = std::make_unique<test::HomeHarness>(_core.baseUrl(), _noCore.path());
        if (preferences) h->context.preferences = preferences;
        giveBackend(*h, _secure, api);
        return h;
    }
    QString text(test::HomeHarness& h, const char* name) { return find<QLabel>(h.view, QString::fromLatin1(name))->text(); }
    // Nothing of the screen is on its way any more: a test ends only then.
    static void drain(test::HomeHarness& h) {
        if (h.controller && h.controller->telemetry()) {
            EXPECT_TRUE(spinUntil([&] { return h.controller->telemetry()->idle(); }));
        }
    }

    test::FakeCore _core;
    QTemporaryDir _noCore;
    test::MemorySecureStore _secure;
};

TEST_F(NoticesOnTheMainScreen, TelemetryRowOfTheCurrentServer) {
    test::CloudsimProcess cloud({QStringLiteral("--health"), QStringLiteral("Germany / Frankfurt=degraded")});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    auto h = harness(cloud.baseUrl());
    h->build();
    EXPECT_EQ(h->controller->telemetry() != nullptr, true);
    EXPECT_FALSE(findVisible(h->view, "telemetryRow"));  // no server chosen
    ASSERT_TRUE(spinUntil([&] { return !h->controller->telemetry()->state().serverMetrics.empty(); }));
    EXPECT_EQ(h->controller->telemetry()->state().serverHealth.at("Germany / Frankfurt")["status"], "degraded");
    EXPECT_FALSE(findVisible(h->view, "telemetryRow"));

    h->controller->setSelectedProfile(presetIn(QStringLiteral("Germany"), QStringLiteral("Frankfurt")));
    ASSERT_TRUE(findVisible(h->view, "telemetryRow"));
    EXPECT_EQ(text(*h, "telemetryHealth"), "DEGRADED");
    EXPECT_EQ(text(*h, "telemetryLatency"), "24 ms");
    EXPECT_EQ(text(*h, "telemetryLoss"), "0.1%");
    EXPECT_EQ(text(*h, "telemetrySpeed"), "118 Mbps");
    test::AnimationClock::instance().advance(300ms);
    shot(&h->window, "home_telemetry_row");

    h->controller->setSelectedProfile(presetIn(QStringLiteral("Netherlands"), QStringLiteral("Amsterdam")));
    EXPECT_EQ(text(*h, "telemetryHealth"), "OK");
    EXPECT_EQ(text(*h, "telemetryLatency"), "38 ms");
    EXPECT_EQ(text(*h, "telemetryLoss"), "0.2%");
    EXPECT_EQ(text(*h, "telemetrySpeed"), "92 Mbps");
    h->controller->setSelectedProfile(presetIn(QStringLiteral("Iceland"), QStringLiteral("Reykjavik")));
    EXPECT_FALSE(findVisible(h->view, "telemetryRow"));

    // The menu button opens the account page.
    test::click(find<ui::IconButton>(h->view, "accountButton"));
    ASSERT_EQ(h->nav->depth(), 2);
    auto* account = qobject_cast<AccountScreen*>(h->nav->top());
    ASSERT_TRUE(account);
    ASSERT_TRUE(spinUntil([&] { return !account->controller().state().restoring; }));
    EXPECT_TRUE(findVisible(account, "signInPanel"));
    drain(*h);
}

TEST_F(NoticesOnTheMainScreen, BannerToastsAndDismissalsKeptAcrossARestart) {
    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("notifications.json"));
    {
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"([
          {"id":"maintenance","title":"<b>x</b><img src=https://example.com/a.png>","message":"Frankfurt <i>restarts</i> at 02:00.",
           "format":"popup","importance":"critical","dismissible":true},
          {"id":"welcome","title":"Welcome","message":"Amsterdam and Frankfurt are ready.","format":"banner"},
          {"id":"warsaw","title":"New server","message":"Warsaw is live.","format":"toast","importance":"warn","dismissible":true},
          {"id":"tip","message":"Tip: <b>auto</b> picks the fastest server.","format":"Toast"},
          {"message":"without an id","format":"toast"},
          {"id":"worded","message":"dismissible in words only","format":"toast","dismissible":"true"}
        ])");
    }
    test::CloudsimProcess cloud({QStringLiteral("--notifications"), list});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    ui::SnackbarHost::setDefaultDuration(200ms);
    IniPreferenceStore preferences(dir.filePath(QStringLiteral("preferences.ini")));

    QStringList toasts;
    auto watchToasts = [&](test::HomeHarness& h) {
        QObject::connect(ui::SnackbarHost::of(&h.window), &ui::SnackbarHost::messageShown, &h.window,
                         [&](const QString& t) { toasts.append(t); });
    };
    auto snackbar = [](test::HomeHarness& h) { return ui::SnackbarHost::of(&h.window); };
    {
        auto h = harness(cloud.baseUrl(), &preferences);
        // Watched from before the start: the first load may finish while the screen is built.
        watchToasts(*h);
        h->build();
        ASSERT_TRUE(spinUntil([&] { return h->controller->notices().state().bannerNotification.has_value(); }));
        ASSERT_TRUE(findVisible(h->view, "notificationBanner"));
        // Texts from the service are shown as they are, never as markup.
        EXPECT_EQ(text(*h, "bannerTitle"), "<b>x</b><img src=https://example.com/a.png>");
        EXPECT_EQ(find<QLabel>(h->view, "bannerTitle")->textFormat(), Qt::PlainText);
        EXPECT_EQ(text(*h, "bannerMessage"), "Frankfurt <i>restarts</i> at 02:00.");
        EXPECT_TRUE(findVisible(h->view, "bannerClose"));

        // The dismissible toast stays until dismissed; the others follow in order and go by
        // themselves.
        ASSERT_TRUE(spinUntil([&] { return snackbar(*h)->isShowing(); }));
        EXPECT_EQ(snackbar(*h)->currentText(), "New server — Warsaw is live.");
        EXPECT_EQ(find<QLabel>(snackbar(*h), "snackbarText")->textFormat(), Qt::PlainText);
        auto* action = find<QPushButton>(snackbar(*h), "snackbarAction");
        EXPECT_TRUE(action->isVisible());
        EXPECT_EQ(action->text(), "Dismiss");
        test::AnimationClock::instance().advance(300ms);
        shot(&h->window, "home_banner_and_toast");
        test::spinFor(400ms);
        EXPECT_EQ(snackbar(*h)->currentText(), "New server — Warsaw is live.");
        test::click(action);
        ASSERT_TRUE(spinUntil([&] { return toasts.size() == 3 && !snackbar(*h)->isShowing(); }));
        EXPECT_EQ(toasts, (QStringList{"New server — Warsaw is live.", "Tip: <b>auto</b> picks the fastest server.",
                                       "dismissible in words only"}));

        // A load later in the same run shows no toast again.
        test::run(h->controller->telemetry()->loadNotifications());
        settle();
        EXPECT_EQ(toasts.size(), 3);

        // Closing the banner hides it at once; the next one of the list takes its place at the
        // next load.
        test::click(find<ui::IconButton>(h->view, "bannerClose"));
        EXPECT_FALSE(findVisible(h->view, "notificationBanner"));
        EXPECT_EQ(preferences.getStringList(QString::fromLatin1(kDismissedNotificationsKey)),
                  (QStringList{"warsaw", "maintenance"}));
        drain(*h);
    }

    // Started again on the same preferences.
    toasts.clear();
    IniPreferenceStore reopened(dir.filePath(QStringLiteral("preferences.ini")));
    auto h = harness(cloud.baseUrl(), &reopened);
    watchToasts(*h);
    h->build();
    ASSERT_TRUE(spinUntil([&] { return h->controller->notices().state().bannerNotification.has_value(); }));
    EXPECT_EQ(text(*h, "bannerTitle"), "Welcome");
    EXPECT_FALSE(findVisible(h->view, "bannerClose"));  // not dismissible
    ASSERT_TRUE(spinUntil([&] { return toasts.size() == 2 && !snackbar(*h)->isShowing(); }));
    EXPECT_EQ(toasts, (QStringList{"Tip: <b>auto</b> picks the fastest server.", "dismissible in words only"}));
    test::AnimationClock::instance().advance(300ms);
    shot(&h->window, "home_banner");
    ui::SnackbarHost::setDefaultDuration(ui::SnackbarHost::kDefaultDuration);
    drain(*h);
}

// The other two colours of the family: a banner of importance "warn" (dark amber) above a
// critical toast (dark red).
TEST_F(NoticesOnTheMainScreen, AnAmberBannerAndACriticalToast) {
    QTemporaryDir dir;
    const QString list = dir.filePath(QStringLiteral("notifications.json"));
    {
        QFile f(list);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"([
          {"id":"slow","title":"Slower servers tonight","message":"Amsterdam is being upgraded until 04:00.",
           "format":"banner","importance":"warn","dismissible":true},
          {"id":"outage","title":"Frankfurt is down","message":"Pick another server for now.","format":"toast",
           "importance":"critical","dismissible":true}
        ])");
    }
    test::CloudsimProcess cloud({QStringLiteral("--notifications"), list});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    auto h = harness(cloud.baseUrl());
    h->build();
    ASSERT_TRUE(spinUntil([&] { return findVisible(h->view, "notificationBanner") != nullptr; }));
    EXPECT_EQ(text(*h, "bannerTitle"), "Slower servers tonight");
    ui::SnackbarHost* bar = ui::SnackbarHost::of(&h->window);
    ASSERT_TRUE(spinUntil([&] { return bar->isShowing(); }));
    EXPECT_EQ(bar->currentText(), "Frankfurt is down — Pick another server for now.");
    test::AnimationClock::instance().advance(300ms);
    shot(&h->window, "home_amber_banner_critical_toast");
    bar->hideCurrent();
    drain(*h);
}

TEST_F(NoticesOnTheMainScreen, RefreshedOnTimersAndFailedRequestsRemoveTheRowAndTheBanner) {
    test::FakeCore api(test::FakeCore::Transport::https);
    api.once("GET", "/api/servers/health", test::FakeReply::json(200, R"([{"server_name":"Oslo","status":"ok"}])"));
    api.on("GET", "/api/servers/health", test::FakeReply::json(503, "{}"));
    api.on("GET", "/api/servers/metrics", test::FakeReply::json(200, R"({"not":"a list"})"));
    api.once("GET", "/api/public/notifications", test::FakeReply::json(200, R"([{"id":"n","title":"Hello"}])"));
    api.on("GET", "/api/public/notifications", test::FakeReply::garbage());
    auto h = harness(api.baseUrl());
    h->build();
    h->controller->setSelectedProfile(presetIn(QString(), QStringLiteral("Oslo")));
    auto* telemetry = h->controller->telemetry();
    const std::pair<const char*, int> timers[] = {{"telemetryTimer", 30'000}, {"notificationTimer", 300'000}};
    for (const auto& [name, interval] : timers) {
        auto* timer = telemetry->findChild<QTimer*>(QString::fromLatin1(name));
        ASSERT_TRUE(timer) << name;
        EXPECT_TRUE(timer->isActive()) << name;
        EXPECT_EQ(timer->interval(), interval) << name;
    }
    ASSERT_TRUE(spinUntil([&] { return telemetry->idle(); }));
    EXPECT_TRUE(findVisible(h->view, "telemetryRow"));
    EXPECT_EQ(text(*h, "telemetryHealth"), "OK");
    EXPECT_EQ(text(*h, "telemetryLatency"), "-");
    EXPECT_TRUE(findVisible(h->view, "notificationBanner"));

    // What the next ticks do, when the requests fail.
    test::run(telemetry->refreshServerTelemetry());
    EXPECT_TRUE(h->controller->telemetry()->state().serverHealth.empty());
    EXPECT_FALSE(findVisible(h->view, "telemetryRow"));
    test::run(telemetry->loadNotifications());
    EXPECT_FALSE(h->controller->notices().state().bannerNotification);
    EXPECT_FALSE(findVisible(h->view, "notificationBanner"));
}

}  // namespace
}  // namespace zelk::app
