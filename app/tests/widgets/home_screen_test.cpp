// The main screen against the built core on the simulated Windows host: the connection road
// from the connect button and from the tray, its statuses, statistics and error dialogs, and
// screenshots of each state.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "app/components/connection_button.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/stats_card.h"
#include "app/data/changelog.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"
#include "winsim/host.h"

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

class HomeOnRealCore : public ::testing::Test {
protected:
    void SetUp() override {
        home.writeAppJson(json::Json{{"LocalSocksPort", test::closedLoopbackPort()}});
        core = std::make_unique<testing::CoreProcess>(home);
        const auto port = core->waitListening();
        ASSERT_TRUE(port) << core->stderrText();
        h = std::make_unique<test::HomeHarness>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(*port)), noCore.path());
        profile = test::run(h->api.importVless(kConnectableLink));
        ASSERT_TRUE(profile);
        host = openHost(home);
    }

    void TearDown() override {
        if (h && h->controller) {
            EXPECT_TRUE(spinUntil([&] { return !h->controller->statisticsLoopRunning(); }));
            EXPECT_TRUE(spinUntil([&] { return h->supervisor->backgroundTasks() == 0; }));
        }
    }

    void connectManually() {
        h->controller->setAutoSelect(false);
        h->controller->setSelectedProfile(std::make_shared<const Profile>(*profile));
    }

    testing::CoreHome home;
    std::unique_ptr<testing::CoreProcess> core;
    QTemporaryDir noCore;
    std::unique_ptr<test::HomeHarness> h;
    std::optional<Profile> profile;
    std::shared_ptr<winsim::Host> host;
};

TEST_F(HomeOnRealCore, ConnectCountsAndDisconnectFromTheButton) {
    h->build();
    connectManually();
    auto* button = find<ui::ConnectionButton>(h->view, "connectButton");
    auto* status = find<QLabel>(h->view, "statusLine");
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_FALSE(test::findVisible(h->view, "statusDetails"));
    EXPECT_FALSE(test::findVisible(h->view, "statsCard"));
    EXPECT_TRUE(find<ui::IconButton>(h->view, "logsButton")->badge());  // nothing read yet
    test::AnimationClock::instance().advance(300ms);
    shot(&h->window, "home_disconnected");

    // Press, then open the details while the connection is being built.
    test::click(button, button->rect().center());
    EXPECT_TRUE(h->controller->state().isConnecting);
    test::click(button, button->rect().center());  // a second press while busy does nothing
    ASSERT_TRUE(spinUntil([&] { return !h->statuses.empty(); }));
    EXPECT_EQ(h->statuses.front().phase(), ConnectionPhase::connecting);
    h->controller->toggleDetails();
    test::AnimationClock::instance().advance(600ms);
    EXPECT_TRUE(test::findVisible(h->view, "detailsCard"));
    EXPECT_TRUE(test::findVisible(h->view, "detailsProgress"));
    shot(&h->window, "home_connecting_details");

    ASSERT_TRUE(spinUntil([&] { return h->controller->state().isConnected; }, 30s)) << core->stderrText();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(button->buttonText(), "DISCONNECT");
    EXPECT_TRUE(spinUntil([&] { return h->trayStates() == (std::vector<bool>{true}); }));
    EXPECT_TRUE(hasTunnelAdapter(*host));
    // The statuses of one connect, in order.
    const std::vector<ConnectionStage> stages = [&] {
        std::vector<ConnectionStage> out;
        for (const auto& s : h->statuses)
            if (s.phase() == ConnectionPhase::connecting) out.push_back(s.stage());
        return out;
    }();
    EXPECT_EQ(stages, (std::vector<ConnectionStage>{ConnectionStage::startingEngine, ConnectionStage::creatingTunnel,
                                                    ConnectionStage::applyingRoutes, ConnectionStage::applyingFirewall}));
    const auto phases = h->phases();
    ASSERT_GT(phases.size(), 4u);
    EXPECT_TRUE(std::all_of(phases.begin() + 4, phases.end(), [](auto p) { return p == ConnectionPhase::connected; }));

    // The card counts what the tunnel adapter counts.
    ASSERT_TRUE(host->transact([](winsim::HostState& s, winsim::SimState&) {
        winsim::Adapter* tun = winsim::findAdapter(s, "ZelkVPN");
        tun->inOctets = 3u << 20;
        tun->outOctets = 1536;
    }));
    auto* card = find<ui::StatsCard>(h->view, "statsCard");
    ASSERT_TRUE(spinUntil([&] { return find<QLabel>(card, "downloadTotal")->text() == "3.0 MB"; }));
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(find<QLabel>(card, "uploadTotal")->text(), "1.5 KB");
    EXPECT_EQ(h->controller->state().bytesReceived, 3 << 20);
    EXPECT_TRUE(h->controller->statisticsLoopRunning());
    h->controller->toggleDetails();  // closed again for the picture
    test::AnimationClock::instance().advance(300ms);
    shot(&h->window, "home_connected");
    EXPECT_EQ(h->window.height(), 820);
    EXPECT_FALSE(h->view->isCompact());
    h->window.resize(420, 700);
    settle();
    EXPECT_TRUE(h->view->isCompact());
    shot(&h->window, "home_connected_compact");
    h->window.resize(420, 820);

    // Closed to the tray while connected: 25 statistics samples (20 ms apart here) come in and
    // change the screen's figures, and not one paint or animation frame follows; shown again,
    // the button pulses on.
    struct PaintCounter : QObject {
        QWidget* window = nullptr;
        int paints = 0;
        bool eventFilter(QObject* o, QEvent* e) override {
            if (e->type() == QEvent::Paint && o->isWidgetType() && static_cast<QWidget*>(o)->window() == window)
                ++paints;
            return false;
        }
    } counter;
    counter.window = &h->window;
    h->window.hide();
    settle();
    qApp->installEventFilter(&counter);
    int samples = 0;
    const auto counting = QObject::connect(h->controller, &HomeController::changed, [&] { ++samples; });
    ASSERT_TRUE(spinUntil([&] { return samples >= 25; }));
    QObject::disconnect(counting);
    EXPECT_EQ(counter.paints, 0);
    EXPECT_FALSE(button->isPulsing());
    EXPECT_FALSE(test::AnimationClock::instance().running());
    h->window.show();
    settle();
    EXPECT_TRUE(button->isPulsing());
    EXPECT_GT(counter.paints, 0);
    qApp->removeEventFilter(&counter);

    test::click(button, button->rect().center());
    ASSERT_TRUE(spinUntil([&] { return status->text() == "Disconnected"; }));
    EXPECT_FALSE(h->controller->state().isConnecting);
    EXPECT_TRUE(spinUntil([&] { return h->trayStates() == (std::vector<bool>{true, false}); }));
    EXPECT_FALSE(hasTunnelAdapter(*host));
    EXPECT_EQ(test::run(h->api.fetchStatus()), "disconnected");
    EXPECT_EQ(h->controller->state().bytesReceived, 0);
    EXPECT_FALSE(test::findVisible(h->view, "statsCard"));
    EXPECT_TRUE(openDialogText(&h->window).isEmpty());
}

TEST_F(HomeOnRealCore, RefusedConnectShowsTheMappedErrorAndRetryIsOffered) {
    h->build();
    h->controller->setAutoSelect(false);
    Profile unknown = *profile;
    unknown.id = "0123456789abcdef0123456789abcdef";  // the core answers 404
    h->controller->setSelectedProfile(std::make_shared<const Profile>(unknown));
    test::run(h->controller->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&h->window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&h->window), "Connection Error | Connection Error: Failed to start VPN");
    ASSERT_TRUE(spinUntil([&] { return h->controller->state().status.phase() == ConnectionPhase::error; }));
    EXPECT_EQ(find<QLabel>(h->view, "statusLine")->text(), "Connection error");
    EXPECT_FALSE(h->controller->state().isConnecting);
    EXPECT_TRUE(h->trayStates().empty());
    h->controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    EXPECT_EQ(find<QLabel>(h->view, "detailsError")->text(), "Connection failed");
    EXPECT_TRUE(find<QPushButton>(h->view, "retryButton")->isEnabled());
    EXPECT_TRUE(find<QPushButton>(h->view, "restoreButton")->isEnabled());
    shot(&h->window, "home_error_dialog");
    closeDialogs(&h->window);
    shot(&h->window, "home_error");

    // Restore connectivity runs the clean-up script once and stays unavailable while it runs.
    const size_t before = h->powershell.calls().size();
    test::click(find<QPushButton>(h->view, "restoreButton"));
    EXPECT_FALSE(find<QPushButton>(h->view, "restoreButton")->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !h->controller->state().restoring; }));
    EXPECT_EQ(h->powershell.calls().size(), before + 1);

    // Retry runs the same connect again.
    const size_t published = h->statuses.size();
    test::click(find<QPushButton>(h->view, "retryButton"));
    ASSERT_TRUE(spinUntil([&] { return !openDialogText(&h->window).isEmpty(); }));
    EXPECT_EQ(openDialogText(&h->window), "Connection Error | Connection Error: Failed to start VPN");
    EXPECT_GT(h->statuses.size(), published);
}

TEST_F(HomeOnRealCore, TrayCallsConnectDisconnectAndQuit) {
    h->build();
    connectManually();
    ASSERT_TRUE(h->tray.onConnect);
    h->trayCall("onDisconnect");  // nothing to disconnect
    h->trayCall("onConnect");
    h->trayCall("onConnect");  // busy: ignored
    EXPECT_TRUE(h->controller->state().isConnecting);
    ASSERT_TRUE(spinUntil([&] { return h->controller->state().isConnected; }, 30s)) << core->stderrText();
    // One connect was started.
    EXPECT_EQ(std::count_if(h->statuses.begin(), h->statuses.end(),
                            [](const ConnectionStatus& s) { return s.stage() == ConnectionStage::startingEngine; }),
              1);
    h->trayCall("onConnect");  // connected: ignored
    h->trayCall("onDisconnect");
    ASSERT_TRUE(spinUntil([&] { return !h->controller->state().isConnected && !h->controller->state().isConnecting; }));
    EXPECT_TRUE(spinUntil([&] { return h->trayStates() == (std::vector<bool>{true, false}); }));

    h->trayCall("onConnect");
    ASSERT_TRUE(spinUntil([&] { return h->controller->state().isConnected; }, 30s));
    h->trayCall("onShow");
    h->trayCall("onQuit");  // the tunnel comes down before the runner is asked to quit
    ASSERT_TRUE(spinUntil([&] { return h->trayQuits() == 1; }));
    EXPECT_EQ(test::run(h->api.fetchStatus()), "disconnected");
    EXPECT_FALSE(hasTunnelAdapter(*host));
    ASSERT_TRUE(spinUntil([&] { return !h->controller->state().isConnected; }));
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
    closeDialogs(&h.window);
    h.controller->setAutoSelect(false);
    test::run(h.controller->toggleConnection());
    EXPECT_EQ(openDialogText(&h.window), "Connection Error | Select a server first.");
    EXPECT_FALSE(h.controller->state().isConnecting);
    EXPECT_TRUE(h.statuses.empty());
}

}  // namespace
}  // namespace zelk::app
