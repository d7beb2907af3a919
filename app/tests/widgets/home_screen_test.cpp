// The main screen against the built core on the simulated Windows host: the connection road
// from the connect button and from the tray, its statuses, statistics and error dialogs, and
// screenshots of each state.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <QLabel>
#include <QPushButton>

#include "app/components/connection_button.h"
#include "app/components/elided_label.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/stats_card.h"
#include "app/data/changelog.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/layout_check.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/connect/core_on_host.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"
#include "winsim/packet_path.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::find;
using test::settle;
using test::shot;
using test::spinUntil;

using zelk::testing::kConnectableLink;

std::shared_ptr<winsim::Host> openHost(const testing::CoreHome& home) {
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
}

bool hasTunnelAdapter(winsim::Host& host) { return winsim::findAdapter(*host.snapshot(), "ZelkVPN") != nullptr; }

// The text of the dialog on top of the window's overlay, or "" when none is open.
QString openDialogText(QWidget* window) {
    const auto entries = ui::OverlayHost::of(window)->entries();
    if (entries.isEmpty()) return {};
    auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
    if (!dialog) return {};
    return dialog->title() + " | " + dialog->findChild<QLabel*>("dialogMessage")->text();
}

void closeDialogs(QWidget* window) {
    for (auto* e : ui::OverlayHost::of(window)->entries()) e->remove();
    settle();
}

size_t countIn(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class HomeOnRealCore : public ::testing::Test {
protected:
    void SetUp() override {
        _home.writeAppJson(json::Json{{"LocalSocksPort", test::closedLoopbackPort()}});
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto port = _core->waitListening();
        ASSERT_TRUE(port) << _core->stderrText();
        _port = *port;
        _h = std::make_unique<test::HomeHarness>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port)), _noCore.path(),
                                                 test::builtCoreProgram());
        _profile = test::run(_h->api.importVless(kConnectableLink));
        ASSERT_TRUE(_profile);
        _host = openHost(_home);
    }

    void TearDown() override {
        if (_h && _h->controller) {
            EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));
            EXPECT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
        }
    }

    void connectManually() {
        _h->controller->setAutoSelect(false);
        _h->controller->setSelectedProfile(std::make_shared<const Profile>(*_profile));
    }

    // Presses the connect button and waits until the screen is connected and the supervisor's
    // checks are done.
    void pressConnect() {
        auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
        test::click(button, button->rect().center());
        ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s)) << _core->stderrText();
        ASSERT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
    }

    std::string coreStatus() const { return testing::httpGet(_port, "/api/status").body; }
    // The core's status while the test's profile is connected.
    std::string connectedStatus() const {
        return "{\"state\":\"connected\",\"profileId\":\"" + _profile->id.toStdString() + "\"}\n";
    }

    // A connect made straight through the API, as the core's web page makes it.
    void connectElsewhere(const QString& id) {
        const testing::HttpReply r = testing::httpPost(_port, "/api/connect",
                                                       json::dumpCompact(json::Json{{"id", id.toStdString()}}));
        ASSERT_EQ(r.status, 200u) << r.body << _core->stderrText();
    }

    // How many waits of the core watch's length are under way on `clock`.
    long watchWaits(const test::SteppedClock& clock) const {
        const auto pending = clock.pending();
        return std::count(pending.begin(), pending.end(), _h->context.intervals.coreWatch);
    }

    // The statistics loop waits on `clock`: its turns come until it has seen the connection end.
    void endStatistics(test::SteppedClock& clock) {
        ASSERT_TRUE(spinUntil([&] {
            clock.advance(_h->context.intervals.statistics);
            return !_h->controller->statisticsLoopRunning();
        }));
    }

    testing::CoreHome _home;
    std::unique_ptr<testing::CoreProcess> _core;
    uint16_t _port = 0;
    QTemporaryDir _noCore;
    // A clock a test may give the screen; it outlives the screen.
    test::SteppedClock _steppedClock;
    std::unique_ptr<test::HomeHarness> _h;
    std::optional<Profile> _profile;
    std::shared_ptr<winsim::Host> _host;
};

TEST_F(HomeOnRealCore, ConnectCountsAndDisconnectFromTheButton) {
    _h->build();
    connectManually();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    auto* status = find<QLabel>(_h->view, "statusLine");
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_FALSE(test::findVisible(_h->view, "statusDetails"));
    EXPECT_FALSE(test::findVisible(_h->view, "statsCard"));
    EXPECT_TRUE(find<ui::IconButton>(_h->view, "logsButton")->badge());  // nothing read yet
    test::AnimationClock::instance().advance(300ms);
    shot(&_h->window, "home_disconnected");

    // Press, then open the details while the connection is being built.
    test::click(button, button->rect().center());
    EXPECT_TRUE(_h->controller->isConnecting());
    test::click(button, button->rect().center());  // a second press while busy does nothing
    ASSERT_TRUE(spinUntil([&] { return !_h->statuses.empty(); }));
    EXPECT_EQ(_h->statuses.front().phase(), ConnectionPhase::connecting);
    _h->controller->toggleDetails();
    test::AnimationClock::instance().advance(600ms);
    EXPECT_TRUE(test::findVisible(_h->view, "detailsCard"));
    EXPECT_TRUE(test::findVisible(_h->view, "detailsProgress"));
    shot(&_h->window, "home_connecting_details");

    ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s)) << _core->stderrText();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(button->buttonText(), "DISCONNECT");
    EXPECT_TRUE(spinUntil([&] { return _h->trayStates() == (std::vector<bool>{true}); }));
    EXPECT_TRUE(hasTunnelAdapter(*_host));
    // The statuses of one connect, in order.
    const std::vector<ConnectionStage> stages = [&] {
        std::vector<ConnectionStage> out;
        for (const auto& s : _h->statuses)
            if (s.phase() == ConnectionPhase::connecting) out.push_back(s.stage());
        return out;
    }();
    EXPECT_EQ(stages, (std::vector<ConnectionStage>{ConnectionStage::startingEngine, ConnectionStage::creatingTunnel,
                                                    ConnectionStage::applyingRoutes, ConnectionStage::applyingFirewall}));
    const auto phases = _h->phases();
    ASSERT_GT(phases.size(), 4u);
    EXPECT_TRUE(std::all_of(phases.begin() + 4, phases.end(), [](auto p) { return p == ConnectionPhase::connected; }));
    // Once the check after the connect has passed, the details name no step under way any more.
    ASSERT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
    settle();
    EXPECT_EQ(_h->controller->status().stage(), ConnectionStage::none);
    EXPECT_FALSE(test::findVisible(_h->view, "detailsStage"));
    EXPECT_EQ(find<QLabel>(_h->view, "detailsDetail")->text(), "Connected");
    test::AnimationClock::instance().advance(300ms);
    shot(&_h->window, "home_connected_details");

    // The card counts what the tunnel adapter counts.
    ASSERT_TRUE(_host->transact([](winsim::HostState& s, winsim::SimState&) {
        winsim::Adapter* tun = winsim::findAdapter(s, "ZelkVPN");
        tun->inOctets = 3u << 20;
        tun->outOctets = 1536;
    }));
    auto* card = find<ui::StatsCard>(_h->view, "statsCard");
    ASSERT_TRUE(spinUntil([&] { return find<QLabel>(card, "downloadTotal")->text() == "3.0 MB"; }));
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(find<QLabel>(card, "uploadTotal")->text(), "1.5 KB");
    EXPECT_EQ(_h->controller->state().bytesReceived, 3 << 20);
    EXPECT_TRUE(_h->controller->statisticsLoopRunning());
    _h->controller->toggleDetails();  // closed again for the picture
    test::AnimationClock::instance().advance(300ms);
    shot(&_h->window, "home_connected");
    EXPECT_EQ(_h->window.height(), 820);
    EXPECT_FALSE(_h->view->isCompact());
    _h->window.resize(420, 700);
    settle();
    EXPECT_TRUE(_h->view->isCompact());
    shot(&_h->window, "home_connected_compact");
    _h->window.resize(420, 820);

    // Closed to the tray while connected: 25 statistics samples (20 ms apart here) come in and
    // change the screen's figures, and not one paint or animation frame follows, nor is the card
    // filled in; shown again, the card shows the newest figures and the button pulses on.
    struct PaintCounter : QObject {
        QWidget* window = nullptr;
        int paints = 0;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint && o->isWidgetType() && static_cast<QWidget*>(o)->window() == window) ++paints;
            return false;
        }
    } counter;
    counter.window = &_h->window;
    EXPECT_TRUE(_h->controller->figuresOnScreen());
    _h->window.hide();
    settle();
    EXPECT_FALSE(_h->controller->figuresOnScreen());  // the samples are read ahead
    qApp->installEventFilter(&counter);
    ASSERT_TRUE(_host->transact(
        [](winsim::HostState& s, winsim::SimState&) { winsim::findAdapter(s, "ZelkVPN")->inOctets = 5u << 20; }));
    int samples = 0;
    const auto counting = QObject::connect(_h->controller, &HomeController::changed, [&] { ++samples; });
    ASSERT_TRUE(spinUntil([&] { return samples >= 25; }));
    QObject::disconnect(counting);
    EXPECT_EQ(counter.paints, 0);
    EXPECT_FALSE(button->isPulsing());
    EXPECT_FALSE(test::AnimationClock::instance().running());
    EXPECT_EQ(_h->controller->state().bytesReceived, 5 << 20);
    EXPECT_EQ(find<QLabel>(card, "downloadTotal")->text(), "3.0 MB");
    _h->window.show();
    settle();
    EXPECT_TRUE(_h->controller->figuresOnScreen());
    EXPECT_EQ(find<QLabel>(card, "downloadTotal")->text(), "5.0 MB");
    EXPECT_TRUE(button->isPulsing());
    EXPECT_GT(counter.paints, 0);
    qApp->removeEventFilter(&counter);

    test::click(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
    EXPECT_FALSE(_h->controller->isConnecting());
    EXPECT_TRUE(spinUntil([&] { return _h->trayStates() == (std::vector<bool>{true, false}); }));
    EXPECT_FALSE(hasTunnelAdapter(*_host));
    EXPECT_EQ(test::run(_h->api.fetchStatus()), "disconnected");
    EXPECT_EQ(_h->controller->state().bytesReceived, 0);
    EXPECT_FALSE(test::findVisible(_h->view, "statsCard"));
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

TEST_F(HomeOnRealCore, RefusedConnectShowsTheMappedErrorAndRetryIsOffered) {
    _h->build();
    _h->controller->setAutoSelect(false);
    Profile unknown = *_profile;
    unknown.id = "0123456789abcdef0123456789abcdef";  // the core answers 404
    _h->controller->setSelectedProfile(std::make_shared<const Profile>(unknown));
    test::run(_h->controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&_h->window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&_h->window), "Connection Error | Connection Error: Failed to start VPN");
    ASSERT_TRUE(spinUntil([&] { return _h->controller->status().phase() == ConnectionPhase::error; }));
    EXPECT_EQ(find<QLabel>(_h->view, "statusLine")->text(), "Connection error");
    EXPECT_FALSE(_h->controller->isConnecting());
    EXPECT_TRUE(_h->trayStates().empty());
    _h->controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    EXPECT_EQ(find<QLabel>(_h->view, "detailsError")->text(), "Connection failed");
    EXPECT_TRUE(find<QPushButton>(_h->view, "retryButton")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(_h->view, "restoreButton")->isEnabled());
    shot(&_h->window, "home_error_dialog");
    closeDialogs(&_h->window);
    shot(&_h->window, "home_error");

    // Restore connectivity runs the clean-up script once and stays unavailable while it runs.
    const size_t before = _h->powershell.calls().size();
    test::click(find<QPushButton>(_h->view, "restoreButton"));
    EXPECT_FALSE(find<QPushButton>(_h->view, "restoreButton")->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !_h->controller->state().restoring; }));
    EXPECT_EQ(_h->powershell.calls().size(), before + 1);

    // Retry runs the same connect again.
    const size_t published = _h->statuses.size();
    test::click(find<QPushButton>(_h->view, "retryButton"));
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&_h->window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&_h->window), "Connection Error | Connection Error: Failed to start VPN");
    EXPECT_GT(_h->statuses.size(), published);
}

TEST_F(HomeOnRealCore, TrayCallsConnectDisconnectAndQuit) {
    _h->build();
    connectManually();
    ASSERT_TRUE(_h->tray.onConnect);
    _h->trayCall("onDisconnect");  // nothing to disconnect
    _h->trayCall("onConnect");
    _h->trayCall("onConnect");  // busy: ignored
    EXPECT_TRUE(_h->controller->isConnecting());
    ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s)) << _core->stderrText();
    // One connect was started.
    EXPECT_EQ(std::count_if(_h->statuses.begin(), _h->statuses.end(),
                            [](const ConnectionStatus& s) { return s.stage() == ConnectionStage::startingEngine; }),
              1);
    _h->trayCall("onConnect");  // connected: ignored
    _h->trayCall("onDisconnect");
    ASSERT_TRUE(spinUntil([&] { return !_h->controller->isConnected() && !_h->controller->isConnecting(); }));
    EXPECT_TRUE(spinUntil([&] { return _h->trayStates() == (std::vector<bool>{true, false}); }));

    _h->trayCall("onConnect");
    ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s));
    _h->trayCall("onShow");
    _h->trayCall("onQuit");  // the tunnel comes down before the runner is asked to quit
    ASSERT_TRUE(spinUntil([&] { return _h->trayQuits() == 1; }));
    EXPECT_EQ(test::run(_h->api.fetchStatus()), "disconnected");
    EXPECT_FALSE(hasTunnelAdapter(*_host));
    ASSERT_TRUE(spinUntil([&] { return !_h->controller->isConnected(); }));
}

// A disconnect made elsewhere (straight through the API, as the core's web page does it) is
// followed at the next statistics sample, also while the window is hidden and the samples are
// read ahead: the screen, the tray and the supervisor say disconnected, and the next press
// connects instead of failing to stop a connection that is gone.
TEST_F(HomeOnRealCore, ADisconnectMadeElsewhereIsFollowed) {
    _h->build();
    connectManually();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    auto* status = find<QLabel>(_h->view, "statusLine");
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "window hidden" : "window shown");
        ASSERT_NO_FATAL_FAILURE(pressConnect());
        if (hidden) {
            _h->window.hide();
            settle();
            ASSERT_FALSE(_h->controller->figuresOnScreen());
        }
        const size_t told = _h->trayStates().size();
        ASSERT_EQ(testing::httpPost(_port, "/api/disconnect", "").status, 200u);

        ASSERT_TRUE(spinUntil([&] { return !_h->controller->isConnected(); }));
        const ConnectionState& s = _h->controller->state();
        EXPECT_EQ(_h->controller->status().phase(), ConnectionPhase::disconnected);
        EXPECT_FALSE(_h->controller->isConnecting());
        EXPECT_EQ(s.bytesReceived, 0);
        EXPECT_EQ(s.sessionDuration, std::chrono::seconds(0));
        EXPECT_EQ(_h->supervisor->currentStatus().phase(), ConnectionPhase::disconnected);
        EXPECT_EQ(_h->vpn.state(), VpnState::disconnected);
        EXPECT_TRUE(spinUntil([&] { return _h->trayStates().size() == told + 1; }));
        EXPECT_FALSE(_h->trayStates().back());
        EXPECT_TRUE(spinUntil([&] { return !_h->controller->statisticsLoopRunning(); }));
        if (hidden) {
            _h->window.show();
            settle();
        }
        EXPECT_EQ(status->text(), "Disconnected");
        EXPECT_EQ(button->buttonText(), "CONNECT");
        EXPECT_FALSE(test::findVisible(_h->view, "statsCard"));
    }
    // The second round began with a press that connected; the button's disconnect still works.
    ASSERT_NO_FATAL_FAILURE(pressConnect());
    test::click(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
    EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
    EXPECT_EQ(_h->trayStates(), (std::vector<bool>{true, false, true, false, true, false}));
}

// A connection made elsewhere (straight through the API, as the core's web page makes it) while the
// screen shows Disconnected is the screen's within the watch's period of the screen's clock, and
// at once when its window is brought to the front: Connected, the server card naming the core's
// profile, DISCONNECT, the tray's "Disconnect" and the statistics; the button, and the next time
// the tray's "Disconnect", end it.
TEST_F(HomeOnRealCore, AConnectMadeElsewhereIsShownAndEndedHere) {
    test::SteppedClock& clock = _steppedClock;
    _h->context.clock = &clock;
    _h->context.intervals.coreWatch = 3s;
    _h->build();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    auto* status = find<QLabel>(_h->view, "statusLine");
    auto* server = find<ui::ElidedLabel>(_h->view, "serverCardLabel");
    const auto period = _h->context.intervals.coreWatch;
    // Shown, the screen has read the core and waits for its next turn.
    ASSERT_TRUE(spinUntil([&] { return watchWaits(clock) == 1; }));
    for (const bool activated : {false, true}) {
        SCOPED_TRACE(activated ? "the window is activated" : "the period passes");
        connectElsewhere(_profile->id);
        settle();
        EXPECT_EQ(status->text(), "Disconnected");
        if (activated) {
            QEvent activate(QEvent::WindowActivate);
            QCoreApplication::sendEvent(&_h->window, &activate);
        } else {
            clock.advance(period);
        }
        ASSERT_TRUE(spinUntil([&] { return status->text() == "Connected"; }));
        EXPECT_EQ(button->buttonText(), "DISCONNECT");
        EXPECT_TRUE(spinUntil([&] { return server->text() == "Custom: Reachable"; })) << server->text().toStdString();
        EXPECT_TRUE(spinUntil([&] { return !_h->trayStates().empty() && _h->trayStates().back(); }));
        EXPECT_EQ(_h->vpn.state(), VpnState::connected);
        // The statistics run: the card counts what the tunnel adapter counts.
        ASSERT_TRUE(_host->transact(
            [](winsim::HostState& s, winsim::SimState&) { winsim::findAdapter(s, "ZelkVPN")->inOctets = 2u << 20; }));
        auto* card = find<ui::StatsCard>(_h->view, "statsCard");
        ASSERT_TRUE(spinUntil([&] {
            clock.advance(_h->context.intervals.statistics);
            return find<QLabel>(card, "downloadTotal")->text() == "2.0 MB";
        }));
        test::AnimationClock::instance().advance(300ms);
        if (!activated) shot(&_h->window, "home_connected_elsewhere");

        if (activated) {
            _h->trayCall("onDisconnect");
        } else {
            test::click(button, button->rect().center());
        }
        ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
        EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
        EXPECT_FALSE(hasTunnelAdapter(*_host));
        EXPECT_TRUE(spinUntil([&] { return !_h->trayStates().back(); }));
        ASSERT_NO_FATAL_FAILURE(endStatistics(clock));
        // Disconnected again, the screen watches the core again.
        EXPECT_TRUE(spinUntil([&] { return watchWaits(clock) == 1; }));
    }
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

// Closed to the tray, the screen reads nothing: a connection made elsewhere meanwhile shows at
// once when the window is shown again, or when the tray's menu opens (then the tray offers
// "Disconnect" while the window stays closed).
TEST_F(HomeOnRealCore, AConnectMadeElsewhereWhileHiddenShowsOnceLookedAt) {
    test::SteppedClock& clock = _steppedClock;
    _h->context.clock = &clock;
    _h->context.intervals.coreWatch = 3s;
    _h->build();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    auto* status = find<QLabel>(_h->view, "statusLine");
    const auto period = _h->context.intervals.coreWatch;
    for (const bool fromTheTray : {false, true}) {
        SCOPED_TRACE(fromTheTray ? "the tray's menu opens" : "the window is shown again");
        ASSERT_TRUE(spinUntil([&] { return watchWaits(clock) == 1; }));
        _h->window.hide();
        settle();
        // The watch's turn comes and finds nobody looking: it ends, and nothing waits any more.
        clock.advance(period);
        ASSERT_TRUE(spinUntil([&] { return !_h->controller->coreWatchRunning(); }));
        connectElsewhere(_profile->id);
        clock.advance(10 * period);
        settle();
        EXPECT_TRUE(clock.pending().empty());
        EXPECT_EQ(_h->controller->status().phase(), ConnectionPhase::disconnected);
        const size_t told = _h->trayStates().size();

        if (fromTheTray) {
            _h->trayCall("onMenu");
        } else {
            _h->window.show();
        }
        ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }));
        EXPECT_TRUE(spinUntil([&] { return _h->trayStates().size() == told + 1 && _h->trayStates().back(); }));
        if (fromTheTray) {
            EXPECT_FALSE(_h->window.isVisible());
            _h->window.show();
            settle();
        }
        EXPECT_EQ(status->text(), "Connected");
        EXPECT_EQ(button->buttonText(), "DISCONNECT");
        EXPECT_TRUE(
            spinUntil([&] { return find<ui::ElidedLabel>(_h->view, "serverCardLabel")->text() == "Custom: Reachable"; }));

        test::click(button, button->rect().center());
        ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
        EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
        ASSERT_NO_FATAL_FAILURE(endStatistics(clock));
    }
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

// CONNECT pressed while the core is connected already (another client connected; the screen has
// not looked yet) is no failure. To the same profile the screen takes the connection as it is: no
// second tunnel, no dialog. To another profile it is a change of server with the kill switch on
// (the core's default): the block stands from the first connect to the last, so in no state the
// host passes through does anything leave outside the tunnel but to the two servers, and the
// user's disconnect then gives the host back exactly.
TEST_F(HomeOnRealCore, ConnectWhileTheCoreIsConnectedTakesItOverOrChangesTheServer) {
    const testing::HttpReply imported = testing::httpPost(
        _port, "/api/import", json::dumpCompact(json::Json{{"url", zelk::testing::kOtherServerLink}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string other = (*json::parse(imported.body))["id"];
    const std::string own = _profile->id.toStdString();
    const std::vector<std::string> servers{"127.0.0.1", "198.51.100.7"};
    test::SteppedClock& clock = _steppedClock;
    _h->context.clock = &clock;
    _h->build();
    connectManually();
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    auto* status = find<QLabel>(_h->view, "statusLine");
    const std::string before = winsim::dumpHostState(*_host->snapshot());
    for (const bool sameProfile : {true, false}) {
        SCOPED_TRACE(sameProfile ? "the same profile" : "another profile");
        const size_t connects = countIn(_core->stderrText(), "api/connect ok");
        connectElsewhere(QString::fromStdString(sameProfile ? own : other));
        ASSERT_TRUE(_host->setTracing(true));
        ASSERT_NO_FATAL_FAILURE(pressConnect());
        EXPECT_EQ(status->text(), "Connected");
        EXPECT_EQ(button->buttonText(), "DISCONNECT");
        EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
        EXPECT_EQ(coreStatus(), "{\"state\":\"connected\",\"profileId\":\"" + own + "\"}\n");
        const std::string log = _core->stderrText();
        // The screen's connect was refused, and then the connection taken as it was, or made anew
        // after a reconnect's disconnect.
        EXPECT_EQ(countIn(log, "api/connect ok") - connects, sameProfile ? 1u : 2u) << log;
        EXPECT_EQ(countIn(log, "api/disconnect start (reconnect: the kill switch holds)"), sameProfile ? 0u : 1u) << log;
        EXPECT_EQ(zelk::testing::firstLeakingState(*_host, servers), "");
        ASSERT_TRUE(_host->setTracing(false));

        test::click(button, button->rect().center());
        ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
        EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
        EXPECT_EQ(winsim::dumpHostState(*_host->snapshot()), before);
        ASSERT_NO_FATAL_FAILURE(endStatistics(clock));
    }
}

// The tunnel's bridge dies while connected. With the kill switch on (the core's default) the
// core holds the network, and the screen says so instead of "Connected"; a press connects again,
// which ends the hold. With it off, the dead tunnel is taken down so the network is the user's.
TEST_F(HomeOnRealCore, ADeadTunnelIsFollowed) {
    _h->build();
    connectManually();
    auto* status = find<QLabel>(_h->view, "statusLine");
    _h->controller->toggleDetails();
    for (const bool killSwitch : {true, false}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        ASSERT_TRUE(test::run(_h->api.setKillSwitchEnabled(killSwitch)));
        ASSERT_NO_FATAL_FAILURE(pressConnect());
        ASSERT_TRUE(zelk::testing::killBridge(*_host));

        ASSERT_TRUE(spinUntil([&] { return status->text() == "Connection error"; }, 30s)) << _core->stderrText();
        EXPECT_FALSE(_h->controller->isConnected());
        EXPECT_FALSE(_h->controller->statisticsLoopRunning());
        EXPECT_TRUE(spinUntil([&] { return !_h->trayStates().back(); }));
        test::AnimationClock::instance().advance(300ms);
        EXPECT_TRUE(find<QPushButton>(_h->view, "retryButton")->isEnabled());
        if (killSwitch) {
            EXPECT_EQ(find<QLabel>(_h->view, "detailsError")->text(),
                      "Connection lost. The kill switch blocks all traffic until you connect again or turn it off.");
            EXPECT_EQ(coreStatus(), "{\"state\":\"failed\",\"killSwitchHold\":true}\n");
            shot(&_h->window, "home_kill_switch_holds");
            // Connecting again ends the hold.
            ASSERT_NO_FATAL_FAILURE(pressConnect());
            EXPECT_EQ(coreStatus(), connectedStatus());
            auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
            test::click(button, button->rect().center());
            ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
        } else {
            EXPECT_EQ(find<QLabel>(_h->view, "detailsError")->text(), "Connection lost");
            EXPECT_TRUE(spinUntil([&] { return coreStatus() == "{\"state\":\"disconnected\"}\n"; }));
            EXPECT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
            EXPECT_EQ(_h->vpn.state(), VpnState::disconnected);
            EXPECT_FALSE(hasTunnelAdapter(*_host));
        }
    }
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

// With the kill switch on (the core's default), a recovery that gives up leaves the core holding
// the network: the screen says so ("Recovery failed", and that the kill switch blocks all traffic)
// and offers Retry, Diagnose and Restore connectivity. Restore connectivity lets the hold go and the
// screen shows disconnected; after another recovery that gives up, Retry connects again, taking the
// hold over, and the button's disconnect ends it.
TEST_F(HomeOnRealCore, ARecoveryThatGivesUpShowsTheHoldAndItsWaysOut) {
    const std::string held = "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n";
    bool reachable = false;
    _h->useProbe([&reachable]() -> QCoro::Task<bool> { co_return reachable; });
    _h->build();
    connectManually();
    _h->controller->toggleDetails();
    auto* status = find<QLabel>(_h->view, "statusLine");
    auto* button = find<ui::ConnectionButton>(_h->view, "connectButton");
    const auto giveUp = [&] {
        test::click(button, button->rect().center());
        ASSERT_TRUE(spinUntil([&] { return _h->controller->status().error() == QString("Recovery failed"); }, 120s))
            << _core->stderrText();
        ASSERT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
        settle();
        test::AnimationClock::instance().advance(300ms);
    };
    ASSERT_NO_FATAL_FAILURE(giveUp());
    EXPECT_EQ(status->text(), "Connection error");
    EXPECT_EQ(find<QLabel>(_h->view, "detailsError")->text(), "Recovery failed");
    EXPECT_EQ(find<QLabel>(_h->view, "detailsDetail")->text(),
              "The kill switch blocks all traffic until you connect again or turn it off.");
    for (const char* name : {"retryButton", "diagnoseButton", "restoreButton"}) {
        auto* b = qobject_cast<QPushButton*>(test::findVisible(_h->view, name));
        ASSERT_TRUE(b) << name;
        EXPECT_TRUE(b->isEnabled()) << name;
    }
    EXPECT_EQ(button->buttonText(), "CONNECT");
    EXPECT_EQ(coreStatus(), held);
    EXPECT_FALSE(_h->trayStates().back());
    shot(&_h->window, "home_recovery_failed_held");

    test::click(find<QPushButton>(_h->view, "restoreButton"));
    ASSERT_TRUE(spinUntil([&] { return !_h->controller->state().restoring; }));
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
    EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
    EXPECT_FALSE(hasTunnelAdapter(*_host));

    ASSERT_NO_FATAL_FAILURE(giveUp());
    EXPECT_EQ(coreStatus(), held);
    reachable = true;
    test::click(find<QPushButton>(_h->view, "retryButton"));
    ASSERT_TRUE(spinUntil([&] { return _h->controller->isConnected(); }, 30s)) << _core->stderrText();
    ASSERT_TRUE(spinUntil([&] { return _h->supervisor->backgroundTasks() == 0; }));
    EXPECT_EQ(coreStatus(), connectedStatus());
    test::click(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
    EXPECT_EQ(coreStatus(), "{\"state\":\"disconnected\"}\n");
    EXPECT_FALSE(hasTunnelAdapter(*_host));
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

// A socket of this test program listening on 127.0.0.1:port, taken as soon as the core let it
// go (SO_REUSEADDR: the core's closed connections may still wait on the port).
struct Stranger {
    explicit Stranger(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        where.sin_port = htons(port);
        listening = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(fd, 64) == 0;
    }
    ~Stranger() { ::close(fd); }
    // The bytes clients sent on the connections waiting to be accepted.
    size_t bytesReceived() const {
        size_t total = 0;
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ::close(c)) {
            char buf[4096];
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
        }
        return total;
    }
    int fd = -1;
    bool listening = false;
};

// The core dies while connected and another program takes its address at once (one that waited
// for it): the app sends it nothing, and the screen and the tray leave "Connected" at the next
// statistics sample, saying the core is not reachable.
TEST_F(HomeOnRealCore, AStrangerOnTheCoresAddressIsALostCore) {
    _h->build();
    connectManually();
    _h->controller->toggleDetails();
    ASSERT_NO_FATAL_FAILURE(pressConnect());
    auto* status = find<QLabel>(_h->view, "statusLine");
    ASSERT_EQ(status->text(), "Connected");

    _core->kill();
    Stranger stranger(_port);
    ASSERT_TRUE(stranger.listening) << std::strerror(errno);
    ::fcntl(stranger.fd, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Connection error"; }, 30s));
    EXPECT_EQ(find<QLabel>(_h->view, "detailsError")->text(), "Core not reachable");
    EXPECT_FALSE(_h->controller->isConnected());
    EXPECT_FALSE(_h->controller->statisticsLoopRunning());
    EXPECT_EQ(_h->supervisor->currentStatus().phase(), ConnectionPhase::error);
    EXPECT_TRUE(spinUntil([&] { return !_h->trayStates().empty() && !_h->trayStates().back(); }));
    test::AnimationClock::instance().advance(300ms);
    shot(&_h->window, "home_core_not_reachable");
    EXPECT_EQ(stranger.bytesReceived(), 0u);
    EXPECT_TRUE(openDialogText(&_h->window).isEmpty());
}

// The built file, hard-linked into `to` where the file system allows, else copied.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    std::filesystem::create_hard_link(from, to, ec);
    if (ec && !std::filesystem::copy_file(from, to, ec))
        throw std::runtime_error("cannot copy " + from.string() + ": " + ec.message());
}

// The Windows package as it ships: the program folder without bin\xray.exe, which every new user
// adds. A connect fails; its dialog says what it always says, and the status details name the
// file that is missing and where to read about it, from the core's own answer.
TEST(HomeOnAProgramFolderWithoutTheProxy, TheDetailsNameTheMissingProgram) {
    QTemporaryDir program;
    const std::filesystem::path built = qEnvironmentVariable("ZELK_BIN_DIR").toStdString();
    const std::filesystem::path copy = program.path().toStdString();
    for (const char* file : {"zelkvpn-core.exe", "bin/tun2socks.exe"}) linkOrCopy(built / file, copy / file);
    testing::CoreHome home;
    home.writeAppJson(json::Json{{"LocalSocksPort", test::closedLoopbackPort()}});
    std::unique_ptr<testing::CoreProcess> core;
    {
        // The core is started from the copy.
        test::ScopedEnv bin("ZELK_BIN_DIR", program.path());
        core = std::make_unique<testing::CoreProcess>(home);
    }
    const auto port = core->waitListening();
    ASSERT_TRUE(port) << core->stderrText();
    QTemporaryDir noCore;
    test::HomeHarness h(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port)), noCore.path(),
                        QDir(program.path()).filePath(QStringLiteral("zelkvpn-core.exe")));
    const std::optional<Profile> profile = test::run(h.api.importVless(kConnectableLink));
    ASSERT_TRUE(profile);
    h.build();
    h.controller->setAutoSelect(false);
    h.controller->setSelectedProfile(std::make_shared<const Profile>(*profile));
    test::run(h.controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&h.window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&h.window), "Connection Error | Connection Error: Failed to start VPN");
    ASSERT_TRUE(spinUntil([&] { return h.controller->status().phase() == ConnectionPhase::error; }));
    h.controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    EXPECT_EQ(find<QLabel>(h.view, "detailsError")->text(), "Connection failed");
    EXPECT_EQ(find<QLabel>(h.view, "detailsDetail")->text(), "xray.exe is missing from the bin folder; see README.txt");
    // The dialog, then the open details with their buttons, in the runner's smallest window
    // (286 x 560), a laptop's (320 x 620) and the full one: nothing cut off.
    for (const bool dialogOpen : {true, false}) {
        if (!dialogOpen) closeDialogs(&h.window);
        for (const QSize size : {QSize(286, 560), QSize(320, 620), QSize(420, 820)}) {
            h.window.resize(size);
            test::AnimationClock::instance().advance(300ms);
            settle();
            const QStringList faults = test::layoutFaults(&h.window);
            EXPECT_TRUE(faults.isEmpty()) << size.width() << "x" << size.height() << (dialogOpen ? " dialog" : "") << ":\n  "
                                          << faults.join(QStringLiteral("\n  ")).toStdString();
            if (size.width() == 286) shot(&h.window, dialogOpen ? "small_connect_failed" : "small_connect_failed_details");
        }
    }
    shot(&h.window, "home_connect_failed_missing_xray");
    EXPECT_TRUE(spinUntil([&] { return h.supervisor->backgroundTasks() == 0; }));
}

// The screen's own refusals, with nothing sent to a core: none is listening, so there is no
// server list.
TEST(HomeWithoutCore, NoServerToConnectTo) {
    QTemporaryDir noCore;
    test::HomeHarness h(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort())), noCore.path());
    h.build();
    EXPECT_TRUE(h.controller->servers().state().presetProfiles.isEmpty());
    test::run(h.controller->toggleConnection());  // automatic, and no server list
    EXPECT_EQ(openDialogText(&h.window), "Connection Error | No available servers to connect.");
    test::AnimationClock::instance().advance(300ms);
    shot(&h.window, "home_no_servers_dialog");
    closeDialogs(&h.window);
    h.controller->setAutoSelect(false);
    test::run(h.controller->toggleConnection());
    EXPECT_EQ(openDialogText(&h.window), "Connection Error | Select a server first.");
    shot(&h.window, "home_select_server_first_dialog");
    EXPECT_FALSE(h.controller->isConnecting());
    EXPECT_TRUE(h.statuses.empty());
}

}  // namespace
}  // namespace zelk::app
