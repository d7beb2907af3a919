// The main screen's own rules on a scripted core: the statistics loop's arithmetic, the
// public-address lookup, a double press, a blocked account, a failed disconnect, a recovery as
// it shows, and the navigation the app bar starts.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/components/connection_button.h"
#include "app/components/elided_label.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/page_navigator.h"
#include "app/data/changelog.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeReply;
using test::find;
using test::settle;
using test::spinUntil;

// The core's one preset; nothing listens on its port, so its pings fail at once.
const ProfilePtr kProfile = std::make_shared<const Profile>("00112233445566778899aabbccddeeff", "Reykjavik", "Iceland",
                                                            "Reykjavik", "127.0.0.1", 9, QStringList(), "preset");
const char kProfiles[] =
    R"([{"id":"00112233445566778899aabbccddeeff","name":"Reykjavik","country":"Iceland","city":"Reykjavik",)"
    R"("source":"preset","server":{"address":"127.0.0.1","port":9}}])";

std::string stats(int64_t sent, int64_t received, int64_t seconds) {
    return "{\"bytes_sent\":" + std::to_string(sent) + ",\"bytes_received\":" + std::to_string(received) +
           ",\"connection_time\":" + std::to_string(seconds) + "}";
}

class HomeOnScriptedCore : public ::testing::Test {
protected:
    void SetUp() override {
        // Connected as far as the core's state goes: the zero counters below never end a
        // connection of the screen's.
        _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"connected"})"));
        _core.on("GET", "/api/profiles", FakeReply::json(200, kProfiles));
        _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})"));
        _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        _core.on("GET", "/api/settings", FakeReply::json(200, "{}"));
        _core.on("GET", "/api/stats", FakeReply::json(200, stats(0, 0, 0)));
        _core.on("GET", "/", FakeReply::json(200, R"({"ip":"203.0.113.7"})"));
        _h.context.endpoints.publicAddress = _core.baseUrl();
    }

    void TearDown() override {
        if (_h.controller && _h.controller->isConnected()) test::run(_h.controller->toggleConnection());
        EXPECT_TRUE(spinUntil([&] { return !_h.controller || !_h.controller->statisticsLoopRunning(); }));
        // The supervisor's checks after a connect run on; they end before the services go.
        EXPECT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));
    }

    void connect() {
        _h.controller->setAutoSelect(false);
        _h.controller->setSelectedProfile(kProfile);
        test::run(_h.controller->toggleConnection());
        ASSERT_TRUE(_h.controller->isConnected());
    }

    test::FakeCore _core;
    QTemporaryDir _noCore;
    // Clocks a test may give the screen; they outlive it.
    test::FakeClock _fakeClock;
    test::SteppedClock _steppedClock;
    test::HomeHarness _h{_core.baseUrl(), _noCore.path()};
};

TEST_F(HomeOnScriptedCore, StatisticsRatesAndTimeFollowTheSamples) {
    // Samples: counting; counters restarted (rates 0, time +1 s); a negative time; zeros.
    _core.once("GET", "/api/stats", FakeReply::json(200, stats(100, 1000, 5)));
    _core.once("GET", "/api/stats", FakeReply::json(200, stats(50, 500, 0)));
    _core.once("GET", "/api/stats", FakeReply::json(200, stats(150, 700, -3)));
    _core.on("GET", "/api/stats", FakeReply::json(500, "{}"));  // unreadable from now on: zeros
    // A second between the samples, as the clock counts it.
    _h.context.clock = &_fakeClock;
    _h.context.intervals.statistics = 1s;
    _h.build();
    struct Sample {
        int64_t sent, received, up, down, seconds;
        bool operator==(const Sample&) const = default;
    };
    std::vector<Sample> seen;
    QObject watching;  // ends the recording with this test's body
    QObject::connect(_h.controller, &HomeController::changed, &watching, [&] {
        const ConnectionState& s = _h.controller->state();
        const Sample now{s.bytesSent, s.bytesReceived, s.uploadRate, s.downloadRate, s.sessionDuration.count()};
        if (_h.controller->isConnected() && (seen.empty() || !(seen.back() == now))) seen.push_back(now);
    });
    connect();
    ASSERT_TRUE(spinUntil([&] { return seen.size() >= 5; }));
    EXPECT_EQ(seen[0], (Sample{0, 0, 0, 0, 0}));
    EXPECT_EQ(seen[1], (Sample{100, 1000, 100, 1000, 5}));
    EXPECT_EQ(seen[2], (Sample{50, 500, 0, 0, 6}));
    EXPECT_EQ(seen[3], (Sample{150, 700, 100, 200, 7}));
    EXPECT_EQ(seen[4], (Sample{0, 0, 0, 0, 8}));
    EXPECT_TRUE(_h.controller->statisticsLoopRunning());

    // The card shows the public address only as an address (its lookup runs beside the loop).
    ASSERT_TRUE(spinUntil([&] { return !_h.controller->state().publicIp.isEmpty(); }));
    EXPECT_EQ(find<QLabel>(_h.view, "publicIp")->text(), "203.0.113.7");
    EXPECT_TRUE(find<QLabel>(_h.view, "publicIp")->isVisible());
    EXPECT_EQ(_core.count("GET", "/"), 1);
    for (const auto& r : _core.requests()) {
        if (r.path() == "/") {
            EXPECT_EQ(r.target, "/?format=json");
        }
    }
}

// Nobody sees the figures (the window closed to the tray): a sample each unseen period, no
// sooner, with the rates over the time between the core's readings of its counters; shown
// again, a sample at once and the seen period from there.
TEST_F(HomeOnScriptedCore, UnseenFiguresAreSampledSeldomAndAtOnceWhenShown) {
    for (int i = 1; i <= 12; ++i) _core.once("GET", "/api/stats", FakeReply::json(200, stats(100 * i * i, 1000 * i * i, i)));
    _h.context.clock = &_steppedClock;
    _h.context.intervals.statistics = 1s;
    _h.context.intervals.statisticsUnseen = 5s;
    _h.build();
    struct Sample {
        std::chrono::milliseconds at;
        int64_t received, downloadRate;
    };
    std::vector<Sample> samples;
    _h.controller->onStatisticsSample = [&](int64_t, int64_t) {
        const ConnectionState& s = _h.controller->state();
        samples.push_back({_steppedClock.elapsed(), s.bytesReceived, s.downloadRate});
    };
    const auto sampled = [&](size_t n) { return spinUntil([&] { return samples.size() >= n; }); };
    const auto gained = [&](size_t i) { return samples[i].received - samples[i - 1].received; };
    connect();
    using Waits = std::vector<std::chrono::milliseconds>;
    EXPECT_EQ(_steppedClock.pending(), Waits{1s});
    _steppedClock.advance(1s);
    ASSERT_TRUE(sampled(1));
    _steppedClock.advance(1s);
    ASSERT_TRUE(sampled(2));
    EXPECT_EQ(samples[1].downloadRate, gained(1));

    // Hidden: the second under way ends in a sample read ahead, then the loop waits five.
    _h.window.hide();
    settle();
    ASSERT_FALSE(_h.controller->figuresOnScreen());
    _steppedClock.advance(1s);
    ASSERT_TRUE(sampled(3));
    EXPECT_EQ(_steppedClock.pending(), Waits{5s});
    _steppedClock.advance(1s);
    settle();
    EXPECT_EQ(samples.size(), 3u);
    _steppedClock.advance(4s);
    ASSERT_TRUE(sampled(4));
    for (size_t n = 5; n <= 6; ++n) {
        _steppedClock.advance(5s);
        ASSERT_TRUE(sampled(n));
    }
    for (size_t i = 3; i < 6; ++i) EXPECT_EQ(samples[i].at - samples[i - 1].at, 5s) << "sample " << i;
    // Each answer was read when the request before it was answered, five seconds earlier.
    EXPECT_EQ(samples[5].downloadRate, gained(5) / 5);

    // Shown: a sample with no wait ended, counted from the last reading five seconds before;
    // then a second apart again.
    _h.window.show();
    ASSERT_TRUE(sampled(7));
    EXPECT_EQ(samples[6].at, samples[5].at);
    EXPECT_EQ(samples[6].downloadRate, gained(6) / 5);
    _steppedClock.advance(1s);
    ASSERT_TRUE(sampled(8));
    EXPECT_EQ(samples[7].downloadRate, gained(7));

    _h.controller->onStatisticsSample = nullptr;
    test::run(_h.controller->toggleConnection());
    _steppedClock.advance(1h);  // the waits of the loops end, and the loops with them
    EXPECT_TRUE(spinUntil([&] { return !_h.controller->statisticsLoopRunning(); }));
}

TEST_F(HomeOnScriptedCore, PublicAddressOnlyWhenItIsOneAndStillConnected) {
    _core.on("GET", "/", FakeReply::json(200, R"({"ip":"<b>spoofed</b>"})"));
    _h.build();
    connect();
    ASSERT_TRUE(spinUntil([&] { return !_h.controller->state().loadingPublicIp; }));
    EXPECT_EQ(_h.controller->state().publicIp, "");
    EXPECT_FALSE(find<QLabel>(_h.view, "publicIp")->isVisible());
    test::run(_h.controller->toggleConnection());

    // An answer that arrives after the disconnect is dropped.
    _core.on("GET", "/", FakeReply::json(200, R"({"ip":"203.0.113.9"})").after(300ms));
    connect();
    test::run(_h.controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return !_h.controller->state().loadingPublicIp; }));
    EXPECT_EQ(_h.controller->state().publicIp, "");
}

TEST_F(HomeOnScriptedCore, ADoublePressConnectsOnce) {
    _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})").after(200ms));
    _h.build();
    _h.controller->setAutoSelect(false);
    _h.controller->setSelectedProfile(kProfile);
    auto* button = find<ui::ConnectionButton>(_h.view, "connectButton");
    test::click(button, button->rect().center());
    test::click(button, button->rect().center());
    _h.trayCall("onConnect");
    ASSERT_TRUE(spinUntil([&] { return _h.controller->isConnected(); }));
    EXPECT_EQ(_core.count("POST", "/api/connect"), 1);
}

TEST_F(HomeOnScriptedCore, ABlockedAccountEndsTheConnection) {
    _h.build();
    connect();
    test::run(_h.controller->handleBanned());
    settle();
    EXPECT_EQ(_core.count("POST", "/api/disconnect"), 1);
    EXPECT_TRUE(spinUntil([&] {
        return _h.trayStates() == (std::vector<bool>{true, false});
    })) << testing::PrintToString(_h.trayStates());
    ASSERT_TRUE(spinUntil([&] { return _h.controller->status().phase() == ConnectionPhase::blocked; }));
    EXPECT_EQ(_h.controller->status().error(), "Access blocked");
    // Blocked: Diagnose and Restore connectivity, no Retry.
    _h.controller->toggleDetails();
    settle();
    EXPECT_FALSE(test::findVisible(_h.view, "retryButton"));
    EXPECT_TRUE(test::findVisible(_h.view, "diagnoseButton"));
    EXPECT_TRUE(test::findVisible(_h.view, "restoreButton"));
    const auto entries = ui::OverlayHost::of(&_h.window)->entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries.first()->findChild<QLabel*>("dialogMessage")->text(), "Access blocked. Contact support.");
}

// The text of the dialog on top of the window's overlay, or "" when none is open.
QString openDialogText(QWidget* window) {
    const auto entries = ui::OverlayHost::of(window)->entries();
    if (entries.isEmpty()) return {};
    auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
    return dialog ? dialog->title() + " | " + dialog->findChild<QLabel*>("dialogMessage")->text() : QString();
}

// A disconnect the core refuses: the screen resets and says so, then shows the tunnel as the
// core has it. One still up is the user's connection again (DISCONNECT, the next disconnect
// sent); a dead one shows as lost and is taken down; one the core cannot tell of stays as reset.
TEST_F(HomeOnScriptedCore, AFailedDisconnectResetsThenShowsWhatTheCoreHas) {
    struct Case {
        const char* coreState;  // what the core says once it refused
        ConnectionPhase shown;
        const char* statusLine;
        int disconnectsSent;  // the refused one, and the take-down of a dead tunnel
        std::vector<bool> tray;
        const char* shot;
    };
    const Case cases[] = {
        {R"({"state":"connected"})",
         ConnectionPhase::connected,
         "Connected",
         1,
         {true, false, true},
         "home_disconnect_failed_still_up"},
        {R"({"state":"failed"})", ConnectionPhase::error, "Connection error", 2, {true, false}, nullptr},
        {R"({"state":"disconnecting"})",
         ConnectionPhase::disconnected,
         "Disconnected",
         1,
         {true, false},
         "home_disconnect_failed"},
    };
    _h.build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coreState);
        _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"connected"})"));
        _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        const size_t trayBefore = _h.trayStates().size();
        connect();
        // The checks after the connect have published all they will, and the statuses are heard.
        ASSERT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));
        settle();
        const int sentBefore = _core.count("POST", "/api/disconnect");
        const size_t published = _h.statuses.size();
        _core.on("POST", "/api/disconnect", FakeReply::json(400, R"({"error":"busy"})"));
        _core.on("GET", "/api/status", FakeReply::json(200, c.coreState));
        test::run(_h.controller->toggleConnection());
        // The reset and the VPN service's text as it is, not mapped.
        EXPECT_EQ(openDialogText(&_h.window), "Connection Error | Failed to stop VPN");
        ASSERT_GT(_h.statuses.size(), published + 1);
        EXPECT_EQ(_h.statuses[published].phase(), ConnectionPhase::disconnecting);
        EXPECT_EQ(_h.statuses[published + 1].phase(), ConnectionPhase::disconnected);
        ASSERT_TRUE(spinUntil([&] { return _h.statuses.back().phase() == c.shown; }));
        EXPECT_EQ(_h.controller->isConnected(), c.shown == ConnectionPhase::connected);
        ASSERT_TRUE(spinUntil([&] { return find<QLabel>(_h.view, "statusLine")->text() == c.statusLine; }));
        EXPECT_EQ(find<ui::ConnectionButton>(_h.view, "connectButton")->buttonText(),
                  c.shown == ConnectionPhase::connected ? "DISCONNECT" : "CONNECT");
        EXPECT_TRUE(spinUntil([&] { return _core.count("POST", "/api/disconnect") - sentBefore == c.disconnectsSent; }));
        const auto trayNow = [&] {
            const std::vector<bool> all = _h.trayStates();
            return std::vector<bool>(all.begin() + long(trayBefore), all.end());
        };
        EXPECT_TRUE(spinUntil([&] { return trayNow() == c.tray; })) << testing::PrintToString(trayNow());
        test::AnimationClock::instance().advance(300ms);
        if (c.shot) test::shot(&_h.window, c.shot);
        for (auto* e : ui::OverlayHost::of(&_h.window)->entries()) e->remove();
        settle();
        if (c.shown == ConnectionPhase::connected) {
            // The connection goes on as the same session on the same server, and the next
            // press sends the disconnect the core now takes.
            EXPECT_EQ(_h.controller->state().connectedProfile, std::optional<Profile>(*kProfile));
            EXPECT_TRUE(spinUntil([&] { return _h.controller->statisticsLoopRunning(); }));
            _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
            _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"disconnected"})"));
            test::run(_h.controller->toggleConnection());
            EXPECT_EQ(_core.count("POST", "/api/disconnect") - sentBefore, 2);
            EXPECT_FALSE(_h.controller->isConnected());
            EXPECT_TRUE(openDialogText(&_h.window).isEmpty());
        }
        EXPECT_TRUE(spinUntil([&] { return !_h.controller->statisticsLoopRunning(); }));
    }
}

// A choice made while connected takes effect at the next connect: until then the server card
// names the server the connection uses, whatever is chosen meanwhile.
TEST_F(HomeOnScriptedCore, WhileConnectedTheCardNamesTheServerInUse) {
    _h.build();
    auto* label = find<ui::ElidedLabel>(_h.view, "serverCardLabel");
    connect();
    EXPECT_EQ(label->text(), "Iceland / Reykjavik");
    // The selector's switch stays usable while connected.
    _h.controller->servers().setAutoSelect(true);
    EXPECT_EQ(label->text(), "Iceland / Reykjavik");
    _h.controller->setAutoSelect(false);
    _h.controller->setSelectedProfile(
        Profile("ffeeddccbbaa99887766554433221100", "Oslo", "Norway", "Oslo", "127.0.0.1", 9, QStringList(), "preset"));
    EXPECT_EQ(label->text(), "Iceland / Reykjavik");
    test::shot(&_h.window, "home_connected_other_choice");
    // Disconnected, the card shows the choice the next connect takes.
    test::run(_h.controller->toggleConnection());
    EXPECT_EQ(label->text(), "Norway / Oslo");
}

// The connection lost after connecting: the supervisor's recovery shows as reconnecting, with
// Retry there but off (the screen is busy), until the user disconnects.
TEST_F(HomeOnScriptedCore, ARecoveryShowsReconnectingWithRetryOff) {
    bool reachable = true;
    _h.supervisor = std::make_unique<ConnectivitySupervisor>(
        _h.vpn, _h.protection,
        SupervisorOptions{.monitorInterval = 50ms, .probe = [&reachable]() -> QCoro::Task<bool> { co_return reachable; }});
    _h.context.supervisor = _h.supervisor.get();
    _h.build();
    connect();
    ASSERT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));  // the check after the connect
    // Each recovery step waits on the core's settings from now on.
    _core.on("GET", "/api/settings", FakeReply::json(200, "{}").after(2s));
    reachable = false;
    ASSERT_TRUE(spinUntil([&] { return _h.controller->status().phase() == ConnectionPhase::reconnecting; }, 10s));
    EXPECT_TRUE(_h.controller->isConnecting());
    _h.controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    auto* retry = qobject_cast<QPushButton*>(test::findVisible(_h.view, "retryButton"));
    ASSERT_TRUE(retry);
    EXPECT_FALSE(retry->isEnabled());
    EXPECT_TRUE(test::findVisible(_h.view, "diagnoseButton"));
    EXPECT_TRUE(test::findVisible(_h.view, "restoreButton"));
    test::shot(&_h.window, "home_reconnecting");
    test::run(_h.supervisor->disconnect());
    EXPECT_TRUE(spinUntil([&] { return _h.controller->status().phase() == ConnectionPhase::disconnected; }, 10s));
}

// A recovery whose attempts all fail ends the connection without the user: the button, the
// status and the runner's tray all follow the supervisor, so the tray offers "Connect" again.
TEST_F(HomeOnScriptedCore, AFailedRecoveryEndsTheConnectionOnScreenAndInTheTray) {
    bool reachable = true;
    test::FakeClock waits;  // the recovery's pauses pass at once
    _h.supervisor = std::make_unique<ConnectivitySupervisor>(
        _h.vpn, _h.protection,
        SupervisorOptions{.monitorInterval = 50ms, .clock = &waits, .probe = [&reachable]() -> QCoro::Task<bool> {
                              co_return reachable;
                          }});
    _h.context.supervisor = _h.supervisor.get();
    _h.build();
    connect();
    ASSERT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));  // the check after the connect
    reachable = false;
    ASSERT_TRUE(spinUntil([&] { return _h.controller->status().error() == QStringLiteral("Recovery failed"); }, 30s));
    EXPECT_FALSE(_h.controller->isConnected());
    EXPECT_FALSE(_h.controller->isConnecting());
    EXPECT_TRUE(spinUntil([&] {
        return _h.trayStates() == (std::vector<bool>{true, false});
    })) << testing::PrintToString(_h.trayStates());
    settle();
    auto* button = find<ui::ConnectionButton>(_h.view, "connectButton");
    EXPECT_FALSE(button->isConnected());
    EXPECT_FALSE(button->isConnecting());
    EXPECT_TRUE(spinUntil([&] { return !_h.controller->statisticsLoopRunning(); }, 30s));
}

TEST_F(HomeOnScriptedCore, LogsDotAndConfigurationResult) {
    _h.preferences.values[kChangelogLastReadKey] = QStringLiteral("1.4.11");
    _h.build();
    auto* logs = find<ui::IconButton>(_h.view, "logsButton");
    EXPECT_TRUE(logs->badge());
    // The logs screen marks the newest version read; the dot goes when it closes.
    _h.view->makeLogsScreen = [&] {
        _h.preferences.values[kChangelogLastReadKey] = latestChangelogVersion();
        return new QLabel("Logs");
    };
    test::click(logs);
    EXPECT_EQ(_h.nav->depth(), 2);
    EXPECT_TRUE(logs->badge());
    _h.nav->pop();
    settle();
    EXPECT_FALSE(logs->badge());

    int reloads = 0;
    _h.view->onServerListChanged = [&] { ++reloads; };
    _h.view->makeConfigScreen = [] { return new QLabel("Configuration"); };
    for (const QVariant& result : {QVariant(), QVariant(QStringLiteral("true")), QVariant(true)}) {
        test::click(find<ui::IconButton>(_h.view, "configButton"));
        _h.nav->pop(result);
        settle();
    }
    EXPECT_EQ(reloads, 1);  // only a plain true reloads the list
}

}  // namespace
}  // namespace zelk::app
