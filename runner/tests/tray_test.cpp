// The runner's end of "zelk_vpn/tray" and its tray icon, on a real host window with a headless
// notification area: every method with good and bad arguments, the menu in both states, clicks
// while the window is hidden and shown, and an add the shell refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <QImage>
#include <QMenu>
#include <QStyle>
#include <QVariantList>

#include "app/services/tray_manager.h"
#include "app/tests/support/qt_test.h"
#include "runner/host_window.h"
#include "runner/system_tray_backend.h"
#include "runner/tests/support/headless_tray.h"
#include "runner/tests/support/screens.h"

namespace zelk::runner {
namespace {

using app::MethodCall;
using app::MethodResult;
using Kind = MethodResult::Kind;

class TrayFixture : public ::testing::Test {
protected:
    TrayFixture() {
        auto [runnerEnd, appEnd] = app::MethodChannel::makePair(QString::fromLatin1(app::kTrayChannelName));
        this->_appEnd = appEnd;
        auto backend = std::make_unique<test::HeadlessTray>();
        _tray = backend.get();
        _window = std::make_unique<HostWindow>(windowShapeFor(RunMode::main), runnerEnd, std::move(backend));
        _window->show();
        // What the runner tells the app.
        appEnd->setMethodCallHandler([this](const MethodCall& call) {
            _toApp << call.method;
            return MethodResult::success();
        });
    }

    MethodResult call(const QString& method, const QVariant& arguments = {}) {
        return app::test::run(_appEnd->invoke(method, arguments));
    }
    // The runner's calls to the app arrive on later turns of the event loop.
    QStringList told() {
        app::test::spinFor(std::chrono::milliseconds(30));
        return _toApp;
    }

    std::shared_ptr<app::MethodChannel> _appEnd;
    test::HeadlessTray* _tray = nullptr;
    std::unique_ptr<HostWindow> _window;
    QStringList _toApp;
};

bool isInvalidArgs(const MethodResult& r) {
    return r.kind() == Kind::error && r.code() == "INVALID_ARGS" && r.message() == "Invalid arguments" &&
           r.details().isNull();
}

TEST_F(TrayFixture, InitializeAddsTheIconOnceAndDisposeTakesItAway) {
    // Nothing before "dispose" was installed: success, nothing removed.
    EXPECT_TRUE(call("dispose").isSuccess());
    EXPECT_EQ(_tray->removes(), 0);

    for (int i = 0; i < 2; ++i) {
        const MethodResult r = call("initialize", "ignored");
        EXPECT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value().isNull());
    }
    EXPECT_EQ(_tray->adds(), 1);
    EXPECT_TRUE(_tray->shown());

    EXPECT_TRUE(call("dispose").isSuccess());
    EXPECT_FALSE(_tray->shown());
    EXPECT_EQ(_tray->removes(), 1);
    // The icon object stays: "initialize" puts the icon up again.
    EXPECT_TRUE(call("initialize").isSuccess());
    EXPECT_EQ(_tray->adds(), 2);

    // Destroying the window takes the icon down.
    const auto record = _tray->record();
    _window.reset();
    EXPECT_FALSE(record->shown);
    EXPECT_EQ(record->removes, 2);
}

TEST_F(TrayFixture, AnAddTheShellRefusesFailsAndIsTriedAgain) {
    _tray->failAdds(1);
    const MethodResult failed = call("initialize");
    EXPECT_EQ(failed.kind(), Kind::error);
    EXPECT_EQ(failed.code(), "FAILED");
    EXPECT_EQ(failed.message(), "Failed to install tray icon");
    EXPECT_TRUE(failed.details().isNull());
    EXPECT_FALSE(_tray->shown());
    EXPECT_TRUE(call("initialize").isSuccess());
    EXPECT_EQ(_tray->adds(), 2);
    EXPECT_TRUE(_tray->shown());
}

TEST_F(TrayFixture, ConnectionStateTakesOnlyAMapWithABool) {
    const QVariantMap extraKey{{"isConnected", true}, {"server", "de-1"}};
    ASSERT_TRUE(call("updateConnectionState", extraKey).isSuccess());
    EXPECT_TRUE(_window->trayIcon()->connected());

    const QVariant bad[] = {
        QVariant(),
        QVariantMap{{"isConnected", "false"}},
        QVariantMap{{"isConnected", 0}},
        QVariantMap{{"connected", false}},
        QVariantMap{},
        QVariantList{false},
        QVariant(false),
        QVariant(QStringLiteral("isConnected")),
    };
    for (const QVariant& args : bad) {
        SCOPED_TRACE(args.typeName() ? args.typeName() : "null");
        EXPECT_TRUE(isInvalidArgs(call("updateConnectionState", args)));
        EXPECT_TRUE(_window->trayIcon()->connected()) << "a refused call changed the state";
    }
    ASSERT_TRUE(call("updateConnectionState", QVariantMap{{"isConnected", false}}).isSuccess());
    EXPECT_FALSE(_window->trayIcon()->connected());
}

TEST_F(TrayFixture, OtherNamesAndOtherLetterCaseAreNotImplemented) {
    for (const char* method : {"Initialize", "INITIALIZE", "quitapp", "showwindow", "onShow", "", "dispose "}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(QString::fromLatin1(method)).kind(), Kind::notImplemented);
    }
    EXPECT_EQ(_tray->adds(), 0);
    EXPECT_FALSE(_window->quitOnClose());
}

TEST_F(TrayFixture, MenuFollowsTheStateTheAppReported) {
    ASSERT_TRUE(call("initialize").isSuccess());
    const QList<TrayMenuItem> disconnected{
        {kTrayOpen, "Open ZelkVPN"}, {}, {kTrayConnect, "Connect"}, {}, {kTrayQuit, "Quit"}};
    EXPECT_EQ(_tray->openMenu(), disconnected);
    EXPECT_TRUE(_tray->choose(kTrayConnect));
    EXPECT_FALSE(_tray->choose(kTrayDisconnect));
    // Choosing "Connect" changes nothing here: only the app's report does.
    EXPECT_EQ(_tray->openMenu(), disconnected);

    ASSERT_TRUE(call("updateConnectionState", QVariantMap{{"isConnected", true}}).isSuccess());
    const QList<TrayMenuItem> connected{
        {kTrayOpen, "Open ZelkVPN"}, {}, {kTrayDisconnect, "Disconnect"}, {}, {kTrayQuit, "Quit"}};
    EXPECT_EQ(_tray->openMenu(), connected);
    EXPECT_TRUE(_tray->choose(kTrayDisconnect));
    EXPECT_TRUE(_tray->choose(kTrayQuit));
    // Each of the seven openings of the menu was told too.
    QStringList chosen = told();
    EXPECT_EQ(chosen.removeAll(QStringLiteral("onMenu")), 7);
    EXPECT_EQ(chosen, (QStringList{"onConnect", "onDisconnect", "onQuit"}));
    // "Quit" only tells the app; the window stays and nothing ends.
    EXPECT_TRUE(_window->isVisible());
    EXPECT_FALSE(_window->quitOnClose());

    // A state sent before "initialize" is what the menu shows once the icon is up.
    _window->trayIcon()->remove();
    ASSERT_TRUE(call("updateConnectionState", QVariantMap{{"isConnected", false}}).isSuccess());
    ASSERT_TRUE(call("initialize").isSuccess());
    EXPECT_EQ(_tray->openMenu(), disconnected);
}

TEST_F(TrayFixture, LeftClickTogglesTheWindowAndTellsTheAppOnlyWhenShowing) {
    ASSERT_TRUE(call("initialize").isSuccess());
    _tray->click(TrayClick::left);
    EXPECT_FALSE(_window->isVisible());
    EXPECT_TRUE(told().isEmpty());

    // Hidden: "onShow" goes out and the window comes back.
    _tray->click(TrayClick::left);
    EXPECT_TRUE(_window->isVisible());
    EXPECT_EQ(told(), QStringList{"onShow"});

    // Minimised still counts as visible: hidden again without a word.
    _window->showMinimized();
    _tray->click(TrayClick::left);
    EXPECT_FALSE(_window->isVisible());
    // Double clicks and the right button do not toggle; the right button opens the menu, and the
    // app hears of that.
    _tray->click(TrayClick::other);
    _tray->click(TrayClick::right);
    EXPECT_FALSE(_window->isVisible());
    EXPECT_EQ(told(), (QStringList{"onShow", "onMenu"}));

    // "Open ZelkVPN" tells the app even when the window is already up.
    _window->show();
    EXPECT_TRUE(_tray->choose(kTrayOpen));
    EXPECT_TRUE(_window->isVisible());
    EXPECT_EQ(told(), (QStringList{"onShow", "onMenu", "onMenu", "onShow"}));
    // An id that is no menu command does nothing.
    _window->trayIcon()->handleMenuCommand(2005);
    EXPECT_EQ(told(), (QStringList{"onShow", "onMenu", "onMenu", "onShow"}));
}

TEST_F(TrayFixture, ShowWindowAndQuitApp) {
    _window->close();
    EXPECT_FALSE(_window->isVisible());
    EXPECT_TRUE(call("showWindow", QVariantList{1}).isSuccess());
    EXPECT_TRUE(_window->isVisible());
    EXPECT_TRUE(call("showWindow").isSuccess());
    EXPECT_TRUE(_window->isVisible());
    EXPECT_TRUE(told().isEmpty()) << "showWindow is not reported back";

    bool closed = false;
    QObject::connect(_window.get(), &HostWindow::closedForGood, [&] { closed = true; });
    const MethodResult quit = call("quitApp", "ignored");
    EXPECT_TRUE(quit.isSuccess());
    EXPECT_TRUE(quit.value().isNull());
    ASSERT_TRUE(app::test::spinUntil([&] { return closed; }));
    EXPECT_FALSE(_window->isVisible());
}

TEST_F(TrayFixture, TheRunnersCallsReachTheAppOnlyAfterItsInitialize) {
    // The app's real end: TrayManager installs its handler after a successful "initialize".
    _appEnd->setMethodCallHandler({});
    app::TrayManager manager(_appEnd);
    int shows = 0;
    manager.onShow = [&] { ++shows; };
    _tray->click(TrayClick::left);
    _tray->click(TrayClick::left);  // hidden -> "onShow", which finds no handler yet
    app::test::spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(shows, 0);
    app::test::run(manager.initialize());
    EXPECT_TRUE(_tray->shown());
    EXPECT_TRUE(_tray->choose(kTrayOpen));
    ASSERT_TRUE(app::test::spinUntil([&] { return shows == 1; }));
}

// The real backend's popup menu: the platform's style and palette, whatever the app's theme, so
// its separators show.
TEST(SystemTrayMenu, LooksLikeTheDesktopsPopupMenus) {
    SystemTrayBackend backend;
    backend.menuItems = [] {
        return QList<TrayMenuItem>{{kTrayOpen, "Open ZelkVPN"}, {}, {kTrayConnect, "Connect"}, {}, {kTrayQuit, "Quit"}};
    };
    QMenu& menu = backend.menu();
    menu.popup(QPoint(0, 0));  // opening fills it
    ASSERT_TRUE(app::test::spinUntil([&] { return menu.isVisible() && menu.actions().size() == 5; }));
    EXPECT_EQ(menu.palette().color(QPalette::Window), menu.style()->standardPalette().color(QPalette::Window));
    const QImage picture = menu.grab().toImage();
    test::shot(menu, QStringLiteral("tray_menu"));
    const QColor background = picture.pixelColor(menu.actionGeometry(menu.actions().at(0)).topRight() + QPoint(-3, 1));
    for (const int separator : {1, 3}) {
        // The separator line differs plainly from the menu's background somewhere across its row.
        const QRect row = menu.actionGeometry(menu.actions().at(separator));
        int strongest = 0;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            const QColor c = picture.pixelColor(row.center().x(), y);
            strongest = std::max({strongest, std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                                  std::abs(c.blue() - background.blue())});
        }
        EXPECT_GE(strongest, 24) << "separator " << separator;
    }
    menu.hide();

    // Connected, the menu the app's report gives (MenuFollowsTheStateTheAppReported).
    backend.menuItems = [] {
        return QList<TrayMenuItem>{
            {kTrayOpen, "Open ZelkVPN"}, {}, {kTrayDisconnect, "Disconnect"}, {}, {kTrayQuit, "Quit"}};
    };
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(app::test::spinUntil([&] { return menu.isVisible() && menu.actions().size() == 5; }));
    EXPECT_EQ(menu.actions().at(2)->text(), "Disconnect");
    test::shot(menu, QStringLiteral("tray_menu_disconnect"));
    menu.hide();
}

// The menu's opening is told to the app ("onMenu"), which reads the connection anew: a state it
// reports while the menu is open shows in that menu at once, so a connection made elsewhere can be
// ended from the menu that was opened before the app knew of it.
TEST(SystemTrayMenu, FollowsWhatTheAppReportsWhileOpen) {
    auto [runnerEnd, appEnd] = app::MethodChannel::makePair(QString::fromLatin1(app::kTrayChannelName));
    auto backend = std::make_unique<SystemTrayBackend>();
    SystemTrayBackend* tray = backend.get();
    HostWindow window(windowShapeFor(RunMode::main), runnerEnd, std::move(backend));
    QStringList told;
    appEnd->setMethodCallHandler([&](const MethodCall& call) {
        told << call.method;
        return MethodResult::success();
    });
    // As the desktop's tray does it: the icon's context click, and the menu pops up.
    tray->onClick(TrayClick::right);
    QMenu& menu = tray->menu();
    menu.popup(QPoint(0, 0));
    ASSERT_TRUE(app::test::spinUntil([&] { return menu.isVisible() && menu.actions().size() == 5; }));
    EXPECT_EQ(menu.actions().at(2)->text(), "Connect");
    ASSERT_TRUE(app::test::spinUntil([&] { return told == QStringList{"onMenu"}; }));

    const MethodResult r = app::test::run(
        appEnd->invoke(QStringLiteral("updateConnectionState"), QVariantMap{{"isConnected", true}}));
    ASSERT_TRUE(r.isSuccess());
    EXPECT_TRUE(menu.isVisible());
    ASSERT_EQ(menu.actions().size(), 5);
    EXPECT_EQ(menu.actions().at(2)->text(), "Disconnect");
    bool chosen = false;
    appEnd->setMethodCallHandler([&](const MethodCall& call) {
        chosen = call.method == QLatin1String("onDisconnect");
        return MethodResult::success();
    });
    menu.actions().at(2)->trigger();
    EXPECT_TRUE(app::test::spinUntil([&] { return chosen; }));
    menu.hide();
}

}  // namespace
}  // namespace zelk::runner
