// The app in the windows the runner makes on small screens (286 x 560 on a 1024 x 600 netbook,
// 320 x 620 on a laptop at 125 %) as in the full 420 x 820 one: every screen and the dialogs the
// main screen opens lay out without anything cut off at an edge, and the main screen keeps its
// button clear of the message bar. Screenshots of each state at the smallest size.

#include <gtest/gtest.h>

#include <functional>

#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "app/components/connection_button.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/screens/home/home_servers.h"
#include "app/screens/home/home_view.h"
#include "app/tests/support/test_files.h"
#include "app/tests/widgets/support/app_window.h"
#include "app/tests/widgets/support/layout_check.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::AppOnRealCore;
using test::AppWindow;
using test::find;
using test::layoutFaults;
using test::optionsFor;
using test::settle;
using test::spinUntil;

QString sizeText(QSize s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

// The button's body, within the room its widget keeps around it for the glow and the shadow.
QMargins aroundBody(QWidget* button) {
    const int body = int(ui::ConnectionButton::kBody * static_cast<ui::ConnectionButton*>(button)->sizeFactor());
    const int side = (button->width() - body) / 2;
    return {side, side, side, side};
}

class SmallWindows : public AppOnRealCore {
protected:
    // Checks the window as it is now; saves its picture when `name` is given (smallest size only).
    void check(AppWindow& w, const char* state, const char* name = nullptr) {
        test::AnimationClock::instance().advance(400ms);
        settle();
        const QStringList faults = layoutFaults(&w.window);
        EXPECT_TRUE(faults.isEmpty()) << sizeText(w.window.size()).toStdString() << " " << state << ":\n  "
                                      << faults.join(QStringLiteral("\n  ")).toStdString();
        if (name != nullptr && w.window.size() == test::kSmallestWindowSize)
            test::shot(&w.window, QString::fromLatin1(name));
    }

    // Opens a page from the main screen's app bar, checks it (and what `inside` opens on it) and
    // goes back.
    void checkPage(AppWindow& w, const char* button, const char* state, const char* name,
                   const std::function<void()>& inside = {}) {
        ui::PageNavigator* nav = w.app()->navigator();
        const int depth = nav->depth();
        test::click(find<QWidget>(w.app()->home().view(), QString::fromLatin1(button)));
        ASSERT_TRUE(spinUntil([&] { return nav->depth() == depth + 1; }));
        // Let the page's first loads (settings, logs, the account's session) come in.
        test::spinFor(300ms);
        check(w, state, name);
        if (inside) inside();
        test::click(find<QWidget>(nav->top(), QStringLiteral("backButton")));
        ASSERT_TRUE(spinUntil([&] { return nav->depth() == depth; }));
        settle();
    }
};

TEST_F(SmallWindows, EveryScreenFitsTheWindowsTheRunnerMakes) {
    startCloud();
    // Log lines longer than the narrow window, for the Logs screen.
    const QDir logs(QString::fromStdString(_home.proxyLogDir().string()));
    QDir().mkpath(logs.path());
    test::spill(logs.filePath("xray-access.log"),
                "2024-05-01T12:00:00Z accepted tcp:www.example.com:443 [socks -> proxy]\n"
                "2024-05-01T12:00:01Z [Warning] slow handshake with 203.0.113.7:443 after 2.4 s\n");
    for (const QSize size : {test::kSmallestWindowSize, QSize(320, 620), test::kWindowSize}) {
        SCOPED_TRACE(sizeText(size).toStdString());
        AppWindow w(optionsFor(_programDir.path(), _coreUrl, _cloud->baseUrl(), test::builtCoreProgram()), size);
        ASSERT_NE(w.app(), nullptr);
        ASSERT_TRUE(w.playGate());
        // cloudsim's welcome banner and its maintenance message, which stays until dismissed.
        ui::SnackbarHost* bar = ui::SnackbarHost::of(w.app());
        ASSERT_TRUE(spinUntil([&] { return bar->isShowing() && test::findVisible(w.root, "notificationBanner"); }));
        ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "serverCard") != nullptr; }));
        HomeController* home = w.home();

        // At start the button is in view, clear of the message bar, without scrolling.
        auto* button = find<QWidget>(w.root, "connectButton");
        check(w, "main screen at start", "small_main_disconnected");
        EXPECT_TRUE(test::inViewport(button));
        EXPECT_FALSE(test::covers(bar, button, aroundBody(button)));

        // The selector with the custom servers shown, and the dialog that adds one.
        test::click(find<QWidget>(w.root, "changeServerButton"));
        ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "serverSelectorDialog") != nullptr; }));
        home->servers().setAutoSelect(false);
        home->servers().selectGroup(QStringLiteral("custom"));
        ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "customRow") != nullptr; }));
        check(w, "server selector, custom servers", "small_server_selector_custom");
        test::click(find<QWidget>(w.root, "addCustomButton"));
        ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "customServerDialog") != nullptr; }));
        check(w, "custom server dialog", "small_custom_add_dialog");
        test::click(test::shown<QPushButton>(w.root, "cancelButton"));
        test::click(test::shown<QWidget>(w.root, "closeSelectorButton"));
        ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "serverSelectorDialog") == nullptr; }));

        checkPage(w, "configButton", "configuration", "small_configuration");
        checkPage(w, "accountButton", "account", "small_account");
        checkPage(w, "logsButton", "logs", "small_logs", [&] {
            // The confirmation of a clear.
            test::click(find<QWidget>(w.root, "clearLogsButton"));
            ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "clearLogsDialog") != nullptr; }));
            check(w, "clear logs dialog", "small_logs_clear_dialog");
            test::click(test::shown<QPushButton>(w.root, "cancelButton"));
            ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "clearLogsDialog") == nullptr; }));
        });
        checkPage(w, "diagnosticsButton", "diagnostics", "small_diagnostics");

        // Connected to the custom server, with the banner, the public address and the message bar.
        home->setSelectedProfile(*_profile);
        w.runner.callApp("onConnect");
        ASSERT_TRUE(spinUntil([&] { return home->isConnected() && !home->state().publicIp.isEmpty(); }, 30s))
            << _core->stderrText();
        check(w, "main screen connected", "small_main_connected");
        EXPECT_TRUE(test::inViewport(button));
        EXPECT_FALSE(test::covers(bar, button, aroundBody(button)));
        // The statistics card is reached by scrolling at most, and ends above the bar.
        auto* scroll = find<QScrollArea>(w.root, "homeScroll");
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        settle();
        auto* card = find<QWidget>(w.root, "statsCard");
        EXPECT_TRUE(test::inViewport(card));
        EXPECT_FALSE(test::covers(bar, card));
        if (w.window.size() == test::kSmallestWindowSize) test::shot(&w.window, "small_main_connected_scrolled");
        scroll->verticalScrollBar()->setValue(0);

        w.runner.callApp("onDisconnect");
        ASSERT_TRUE(spinUntil([&] { return !home->isConnected() && !home->isConnecting(); }, 30s));
    }
}

// The full window connected to a preset server with everything the main screen can show at once
// but the open details: the welcome banner, the public address, the server's telemetry row and
// the maintenance message over the column's end. The statistics card shows whole above the
// message, and the column has nothing to scroll.
TEST_F(SmallWindows, TheFullWindowConnectedWithEverythingShownKeepsTheStatisticsInView) {
    startCloud();
    AppWindow w(optionsFor(_programDir.path(), _coreUrl, _cloud->baseUrl(), test::builtCoreProgram()));
    ASSERT_NE(w.app(), nullptr);
    ASSERT_TRUE(w.playGate());
    ui::SnackbarHost* bar = ui::SnackbarHost::of(w.app());
    ASSERT_TRUE(spinUntil([&] { return bar->isShowing() && test::findVisible(w.root, "notificationBanner"); }));
    HomeController* home = w.home();
    // The core connects by the profile's id; the screen takes it for the maker's Frankfurt server.
    home->setAutoSelect(false);
    home->setSelectedProfile(Profile(_profile->id, QStringLiteral("Frankfurt 1"), QStringLiteral("Germany"),
                                     QStringLiteral("Frankfurt"), QStringLiteral("127.0.0.1"), 443, {},
                                     QStringLiteral("preset")));
    w.runner.callApp("onConnect");
    ASSERT_TRUE(spinUntil([&] { return home->isConnected() && !home->state().publicIp.isEmpty(); }, 30s))
        << _core->stderrText();
    ASSERT_TRUE(spinUntil([&] { return test::findVisible(w.root, "telemetryRow") != nullptr; }));
    test::AnimationClock::instance().advance(400ms);
    settle();
    ASSERT_TRUE(bar->isShowing());
    EXPECT_TRUE(layoutFaults(&w.window).isEmpty()) << layoutFaults(&w.window).join('\n').toStdString();
    auto* scroll = find<QScrollArea>(w.root, "homeScroll");
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    auto* card = find<QWidget>(w.root, "statsCard");
    EXPECT_TRUE(test::inViewport(card));
    EXPECT_FALSE(test::covers(bar, card));
    test::shot(&w.window, "app_connected_crowded");

    w.runner.callApp("onDisconnect");
    ASSERT_TRUE(spinUntil([&] { return !home->isConnected() && !home->isConnecting(); }, 30s));
}

}  // namespace
}  // namespace zelk::app
