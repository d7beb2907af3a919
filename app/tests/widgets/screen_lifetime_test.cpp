// Each screen deleted while one of its controller's coroutines awaits a service: the answer
// still comes (the services outlive the screen), the coroutine resumes after the screen has
// gone and must touch none of it. Run under AddressSanitizer (scripts/test --sanitize), a
// resumed coroutine that reaches into the deleted screen is reported; here it would crash at
// random at best.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>

#include "app/main/screens.h"
#include "app/screens/account/account_controller.h"
#include "app/screens/account/account_screen.h"
#include "app/screens/config/config_controller.h"
#include "app/screens/config/config_screen.h"
#include "app/screens/diagnostics/diagnostics_controller.h"
#include "app/screens/diagnostics/diagnostics_screen.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_screen.h"
#include "app/screens/home/home_view.h"
#include "app/screens/logs/logs_controller.h"
#include "app/screens/logs/logs_screen.h"
#include "app/services/autostart_manager.h"
#include "app/services/backend_api_service.h"
#include "app/services/clock.h"
#include "app/services/diagnostics_service.h"
#include "app/services/update_service.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeReply;
using test::spinUntil;

// Long enough that the screen is surely gone before the answer: the answer's time is never
// what a case depends on, only that it comes after the deletion.
constexpr auto kSlow = 400ms;

const ProfilePtr kProfile = std::make_shared<const Profile>("00112233445566778899aabbccddeeff", "Reykjavik", "Iceland",
                                                            "Reykjavik", "127.0.0.1", 9, QStringList(), "preset");

class ScreenLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        test::trustDevelopmentCa();
        _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"disconnected"})"));
        _core.on("GET", "/api/profiles", FakeReply::json(200, "[]"));
        _core.on("GET", "/api/settings", FakeReply::json(200, R"({"killSwitchEnabled":true})"));
        _core.on("GET", "/api/stats", FakeReply::json(200, R"({"bytes_sent":0,"bytes_received":0,"connection_time":0})"));
        _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        _h.context.endpoints.publicAddress = _core.baseUrl();
        _h.context.secureStore = &_secure;
        _secure.values["zelk_access"] = "access-1";
        _secure.values["zelk_refresh"] = "refresh-1";
        _h.context.makeBackend = [this] {
            BackendApiOptions o;
            o.apiBaseUrl = _maker.baseUrl();
            o.preferences = &_h.preferences;
            o.secureStore = &_secure;
            return std::make_unique<BackendApiService>(o);
        };
        _autostart = std::make_unique<AutostartManager>(
            autostart::makeFolderTaskScheduler(QDir(_scratch.path()).filePath("tasks").toStdString()),
            autostart::makeIniRunKeyApi(QDir(_scratch.path()).filePath("run-key.ini").toStdString()),
            QStringLiteral("/opt/zelkvpn/zelk_vpn.exe"));
        _h.context.autostart = _autostart.get();
        _h.context.makeUpdateService = [] { return std::make_unique<UpdateService>(); };
        // PowerShell of the diagnostics: each command takes a while.
        const QString slowShell = QDir(_scratch.path()).filePath("slow-powershell");
        test::writeScript(slowShell, "#!/bin/sh\necho \"$*\" >> \"$0.calls\"\nsleep 0.4\necho done\n");
        _shellCalls = slowShell + ".calls";
        _h.context.makeDiagnosticsService = [this, slowShell] {
            DiagnosticsOptions o;
            o.powerShell = ProgramCommand{slowShell, {}};
            return std::make_unique<DiagnosticsService>(_h.api, _h.protection, o);
        };
    }
    void TearDown() override {
        // A connect the main screen started goes on without it; it ends before the services go.
        EXPECT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));
    }

    // Starts `call` on the screen, waits until it awaits (`awaiting`), deletes the screen and
    // waits until the coroutine has run to its end.
    void deleteWhileAwaiting(QWidget* screen, QCoro::Task<> call, const std::function<bool()>& awaiting) {
        bool done = false;
        call.then([&done] { done = true; });
        ASSERT_TRUE(spinUntil(awaiting));
        ASSERT_FALSE(done);
        delete screen;
        test::settle();
        EXPECT_TRUE(spinUntil([&] { return done; }));
        test::settle();
    }

    test::FakeCore _core;
    test::FakeCore _maker{test::FakeCore::Transport::https};
    QTemporaryDir _noCore;
    QTemporaryDir _scratch;
    test::HomeHarness _h{_core.baseUrl(), _noCore.path()};
    test::MemorySecureStore _secure;
    std::unique_ptr<AutostartManager> _autostart;
    QString _shellCalls;
};

TEST_F(ScreenLifetime, MainScreenGoneWhileConnecting) {
    _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})").after(kSlow));
    HomeScreen screen(homeServices(_h.context), _h.context.endpoints, _h.context.intervals, _h.context.makeUpdateService());
    screen.controller()->setAutoSelect(false);
    screen.controller()->setSelectedProfile(kProfile);
    deleteWhileAwaiting(screen.view(), screen.controller()->toggleConnection(),
                        [&] { return _core.count("POST", "/api/connect") == 1; });
    // The connect itself went on and ended; it is taken back for the next case.
    EXPECT_TRUE(spinUntil([&] { return _h.vpn.state() == VpnState::connected; }));
    test::run(_h.supervisor->disconnect());
}

// The statistics loop reads zeros and asks the core whether the connection has ended.
TEST_F(ScreenLifetime, MainScreenGoneWhileAskingWhetherTheConnectionEnded) {
    _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})"));
    _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"disconnected"})").after(kSlow));
    HomeScreen screen(homeServices(_h.context), _h.context.endpoints, _h.context.intervals, _h.context.makeUpdateService());
    screen.controller()->setAutoSelect(false);
    screen.controller()->setSelectedProfile(kProfile);
    test::run(screen.controller()->toggleConnection());
    ASSERT_TRUE(spinUntil([&] { return _core.count("GET", "/api/status") == 1; }));
    delete screen.view();
    test::settle();
    // The answer still ends the supervisor's connection; the loop resumes after the screen.
    EXPECT_TRUE(spinUntil([&] { return _h.supervisor->currentStatus().phase() == ConnectionPhase::disconnected; }));
    test::settle();
}

TEST_F(ScreenLifetime, AccountScreenGoneWhileLoading) {
    _maker.on("GET", "/api/me", FakeReply::json(200, R"({"email":"demo@zelkvpn.com"})").after(kSlow));
    _maker.on("GET", "/api/devices", FakeReply::json(200, "[]"));
    auto* screen = new AccountScreen(_h.context.makeBackend());
    deleteWhileAwaiting(screen, screen->controller().loadData(), [&] { return _maker.count("GET", "/api/me") >= 1; });
}

TEST_F(ScreenLifetime, ConfigurationScreenGoneWhileChangingASetting) {
    _core.on("POST", "/api/settings", FakeReply::json(200, R"({"killSwitchEnabled":false})").after(kSlow));
    auto* screen = new ConfigScreen(_h.api, *_autostart, _h.context.makeUpdateService(), {});
    deleteWhileAwaiting(screen, screen->controller().setKillSwitch(false),
                        [&] { return _core.count("POST", "/api/settings") == 1; });
}

TEST_F(ScreenLifetime, LogsScreenGoneWhileReading) {
    _core.on("GET", "/api/logs", FakeReply::json(200, R"({"logs":[]})").after(kSlow));
    _core.on("DELETE", "/api/logs", FakeReply::json(200, R"({"status":"cleared"})").after(kSlow));
    auto* screen = new LogsScreen(_h.api, _h.preferences, Clock::system());
    deleteWhileAwaiting(screen, screen->controller().clearLogs(), [&] { return _core.count("DELETE", "/api/logs") == 1; });
}

TEST_F(ScreenLifetime, DiagnosticsScreenGoneWhileChecking) {
    auto* screen = new DiagnosticsScreen(_h.context.makeDiagnosticsService(), *_h.supervisor,
                                         _h.context.endpoints.dnsLeakTest);
    deleteWhileAwaiting(screen, screen->controller().runQuickCheck(), [&] { return QFile::exists(_shellCalls); });
}

}  // namespace
}  // namespace zelk::app
