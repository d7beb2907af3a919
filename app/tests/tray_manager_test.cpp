// TrayManager against a scripted runner end: what it sends, when it starts handling the
// runner's calls, and the one debug line each failure leaves.

#include <gtest/gtest.h>

#include <QtGlobal>

#include "app/services/tray_manager.h"
#include "app/tests/support/fake_tray_runner.h"
#include "app/tests/support/qt_test.h"

namespace zelk::app {
namespace {

using test::run;

// The debug output of one test.
class DebugLines {
public:
    DebugLines() {
        _lines().clear();
        _previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtDebugMsg) _lines() << text;
        });
    }
    ~DebugLines() { qInstallMessageHandler(_previous); }
    QStringList lines() const { return _lines(); }

private:
    static QStringList& _lines() {
        static QStringList lines;
        return lines;
    }
    QtMessageHandler _previous;
};

struct Counters {
    int show = 0, connect = 0, disconnect = 0, quit = 0;
    void wire(TrayManager& tray) {
        tray.onShow = [this] { ++show; };
        tray.onConnect = [this] { ++connect; };
        tray.onDisconnect = [this] { ++disconnect; };
        tray.onQuit = [this] { ++quit; };
    }
};

TEST(TrayManager, HandlesTheRunnersCallsOnlyAfterASuccessfulInitialize) {
    test::FakeTrayRunner runner;
    TrayManager tray(runner.appEnd());
    Counters counters;
    counters.wire(tray);

    EXPECT_EQ(runner.callApp("onShow").kind(), MethodResult::Kind::noHandler);
    EXPECT_TRUE(run(tray.initialize()));
    ASSERT_EQ(runner.methods(), QStringList{"initialize"});
    EXPECT_FALSE(runner.calls().first().arguments.isValid());

    // Each call runs its callback and is answered with null; other names, other letter case
    // and arguments run nothing and are answered the same.
    for (const char* method : {"onShow", "onConnect", "onDisconnect", "onQuit", "onquit", "onToggle"}) {
        SCOPED_TRACE(method);
        const MethodResult r = runner.callApp(QString::fromLatin1(method), QVariantMap{{"x", 1}});
        EXPECT_TRUE(r.isSuccess());
        EXPECT_TRUE(r.value().isNull());
    }
    EXPECT_EQ(counters.show, 1);
    EXPECT_EQ(counters.connect, 1);
    EXPECT_EQ(counters.disconnect, 1);
    EXPECT_EQ(counters.quit, 1);

    // An unset callback: nothing runs, the answer is still success.
    tray.onQuit = nullptr;
    EXPECT_TRUE(runner.callApp("onQuit").isSuccess());
    // A callback that throws does not turn into an error answer.
    tray.onShow = [] { throw std::runtime_error("screen gone"); };
    EXPECT_TRUE(runner.callApp("onShow").isSuccess());
}

TEST(TrayManager, AFailedInitializeLeavesOneLineAndNoHandler) {
    struct Case {
        const char* name;
        bool listening;
        MethodResult answer;
        const char* line;
    };
    const Case cases[] = {
        {"error answer", true, MethodResult::error("FAILED", "Failed to install tray icon"),
         "Failed to initialize tray: FAILED: Failed to install tray icon"},
        {"not implemented", true, MethodResult::notImplemented(),
         "Failed to initialize tray: method initialize is not implemented"},
        {"runner not listening", false, MethodResult::success(),
         "Failed to initialize tray: no handler for method initialize on the other end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeTrayRunner runner;
        runner.setListening(c.listening);
        runner.answer("initialize", c.answer);
        TrayManager tray(runner.appEnd());
        int connects = 0;
        tray.onConnect = [&] { ++connects; };
        DebugLines debug;
        EXPECT_FALSE(run(tray.initialize()));
        EXPECT_EQ(debug.lines(), QStringList{QString::fromLatin1(c.line)});
        EXPECT_EQ(runner.callApp("onConnect").kind(), MethodResult::Kind::noHandler);
        EXPECT_EQ(connects, 0);
    }
}

TEST(TrayManager, StateAndQuitAreSentAndTheirFailuresReported) {
    test::FakeTrayRunner runner;
    TrayManager tray(runner.appEnd());
    {
        DebugLines debug;
        run(tray.updateConnectionState(true));
        run(tray.updateConnectionState(false));
        run(tray.quitApp());
        EXPECT_TRUE(debug.lines().isEmpty());
    }
    ASSERT_EQ(runner.methods(), (QStringList{"updateConnectionState", "updateConnectionState", "quitApp"}));
    const QVariant first = runner.calls()[0].arguments;
    EXPECT_EQ(first.typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(first.toMap(), (QVariantMap{{"isConnected", true}}));
    EXPECT_EQ(first.toMap().value("isConnected").typeId(), QMetaType::Bool);
    EXPECT_EQ(runner.calls()[1].arguments.toMap(), (QVariantMap{{"isConnected", false}}));
    EXPECT_FALSE(runner.calls()[2].arguments.isValid());

    runner.answer("updateConnectionState", MethodResult::error("INVALID_ARGS", "Invalid arguments"));
    DebugLines debug;
    run(tray.updateConnectionState(true));
    runner.setListening(false);
    run(tray.quitApp());
    EXPECT_EQ(debug.lines(), (QStringList{"Failed to update tray state: INVALID_ARGS: Invalid arguments",
                                          "Failed to quit app: no handler for method quitApp on the other end"}));
}

TEST(TrayManager, ADroppedManagerStopsHandling) {
    test::FakeTrayRunner runner;
    auto tray = std::make_unique<TrayManager>(runner.appEnd());
    run(tray->initialize());
    EXPECT_TRUE(runner.callApp("onShow").isSuccess());
    tray.reset();
    EXPECT_EQ(runner.callApp("onShow").kind(), MethodResult::Kind::noHandler);
}

}  // namespace
}  // namespace zelk::app
