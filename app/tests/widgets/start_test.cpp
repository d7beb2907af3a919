// Start-up pieces: the network clean-up and watchdog against a scripted core and a stand-in
// PowerShell, and the error screen shown when the engine library cannot be used.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include "app/components/frosted_dialog.h"
#include "app/components/overlay.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/main/network_watchdog.h"
#include "app/screens/start/splash_gate.h"
#include "app/services/wait_at_most.h"
#include "app/screens/start/error_screen.h"
#include "app/services/core_api_service.h"
#include "app/services/network_journal.h"
#include "app/services/network_protection_service.h"
#include "common/fs/files.h"
#include "common/json/json.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/stub_powershell.h"
#include "app/tests/widgets/support/layout_check.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeReply;

std::string state(const char* s) { return std::string(R"({"state":")") + s + "\"}"; }

class Cleanup : public ::testing::Test {
protected:
    Cleanup() {
        _powershell.replyAll("");
        _options.listInterfaces = [this] { return _interfaces; };
        _options.connectionActive = [this] { return _busy; };
        _options.journalPath = QDir(_machine.path()).filePath(kNetworkJournalFileName).toStdString();
    }

    int scripts() const { return int(_powershell.calls().size()); }

    test::FakeCore _core;
    QTemporaryDir _noCore;
    QTemporaryDir _machine;  // the machine folder, where the core keeps its network journal
    test::StubPowerShell _powershell;
    CoreApiService _api{CoreApiOptions{
        .baseUrl = _core.baseUrl(), .coreDir = _noCore.path(), .coreProgram = test::thisProgram(), .requestLimit = 300ms}};
    NetworkProtectionService _protection{_api};
    std::optional<QList<NetworkInterfaceInfo>> _interfaces = QList<NetworkInterfaceInfo>{{"Ethernet", {"10.0.0.7"}}};
    bool _busy = false;
    NetworkWatchdogOptions _options;
};

TEST_F(Cleanup, AtStartUnlessTheCoreOwnsTheNetwork) {
    const struct {
        FakeReply reply;
        bool busy;
        bool cleans;
        const char* name;
    } cases[] = {
        {FakeReply::json(200, state("connected")), false, false, "connected"},
        {FakeReply::json(200, state("connecting")), false, false, "connecting"},
        {FakeReply::json(200, state("disconnected")), false, true, "disconnected"},
        {FakeReply::json(200, state("failed")), false, true, "failed"},
        {FakeReply::json(200, R"({"state":"disconnected","killSwitchHold":true})"), false, false, "held, disconnected"},
        {FakeReply::json(200, R"({"state":"failed","killSwitchHold":true})"), false, false, "held, failed"},
        // The core may hold the network for its kill switch: unknown, it is left alone.
        {FakeReply::json(200, "{}"), false, false, "no state"},
        {FakeReply::json(200, state("stopping")), false, false, "a state this app does not know"},
        {FakeReply::json(200, state("disconnected")).after(2s), false, false, "no answer in time"},
        {FakeReply::json(200, state("disconnected")), true, false, "the screen is connecting"},
    };
    for (const auto& c : cases) {
        _core.on("GET", "/api/status", c.reply);
        _busy = c.busy;
        NetworkWatchdog watchdog(_api, _protection, _options);
        const int before = scripts();
        test::run(watchdog.ensureCleanNetwork());
        EXPECT_EQ(watchdog.cleanups(), c.cleans ? 1 : 0) << c.name;
        // Two listings, then the removal of what is the product's.
        EXPECT_EQ(scripts() - before, c.cleans ? 3 : 0) << c.name;
    }
    EXPECT_TRUE(_powershell.calls().back().join(' ').contains("Remove-NetFirewallRule"));
}

// A core that does not answer (it crashed with the kill switch on, or has not started yet) has
// left its block standing and holds it again when it starts: neither the start-up clean-up nor the
// watchdog touches the network then.
TEST_F(Cleanup, NeverWhileTheCoreDoesNotAnswer) {
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    CoreApiService nowhere{CoreApiOptions{.baseUrl = closed, .coreDir = _noCore.path(), .requestLimit = 300ms}};
    NetworkWatchdog watchdog(nowhere, _protection, _options);
    test::run(watchdog.ensureCleanNetwork());
    watchdog.start();
    _interfaces = QList<NetworkInterfaceInfo>{{"Ethernet", {"10.0.0.8"}}};
    test::run(watchdog.tick());
    EXPECT_EQ(watchdog.lastSignature(), "10.0.0.8");
    EXPECT_EQ(watchdog.cleanups(), 0);
    EXPECT_EQ(scripts(), 0);
}

TEST_F(Cleanup, WatchdogCleansOnceForEachChangeOfTheMachinesAddresses) {
    _core.on("GET", "/api/status", FakeReply::json(200, state("disconnected")));
    NetworkWatchdog watchdog(_api, _protection, _options);
    _interfaces.reset();  // unreadable at start: nothing stored
    watchdog.start();
    EXPECT_FALSE(watchdog.lastSignature());
    _interfaces = QList<NetworkInterfaceInfo>{{"Ethernet", {"10.0.0.7"}}};
    test::run(watchdog.tick());  // the first readable list is only stored
    EXPECT_EQ(watchdog.lastSignature(), "10.0.0.7");
    EXPECT_EQ(scripts(), 0);

    auto change = [&](QList<NetworkInterfaceInfo> now) {
        _interfaces = std::move(now);
        const int before = watchdog.cleanups();
        test::run(watchdog.tick());
        return watchdog.cleanups() - before;
    };
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.7"}}, {"ZelkVPN", {"10.255.0.2"}}}), 0);  // our tunnel
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.7"}}, {"Outline", {"10.111.0.2"}}}), 0);  // another VPN
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.8"}}}), 1);
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.8"}}}), 0);  // no change since
    EXPECT_EQ(change({}), 0);                            // nothing readable: the stored signature stays
    EXPECT_EQ(watchdog.lastSignature(), "10.0.0.8");

    _core.on("GET", "/api/status", FakeReply::json(200, state("connected")));
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.9"}}}), 0);
    _core.on("GET", "/api/status", FakeReply::json(200, state("disconnected")).after(2s));
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.10"}}}), 0);  // state unknown: left alone
    _core.on("GET", "/api/status", FakeReply::json(200, state("disconnected")));
    _busy = true;
    EXPECT_EQ(change({{"Ethernet", {"10.0.0.11"}}}), 0);
    EXPECT_EQ(watchdog.lastSignature(), "10.0.0.11");  // stored all the same
    _busy = false;

    // The timer runs the same check at its interval; a second start only refreshes the mark.
    _options.interval = 20ms;
    NetworkWatchdog timed(_api, _protection, _options);
    timed.start();
    timed.start();
    EXPECT_TRUE(timed.running());
    const int before = scripts();
    _interfaces = QList<NetworkInterfaceInfo>{{"Wi-Fi", {"192.168.1.20"}}};
    ASSERT_TRUE(test::spinUntil([&] { return scripts() - before == 3; }));
    test::spinFor(100ms);  // five more ticks without a change
    EXPECT_EQ(timed.cleanups(), 1);
    EXPECT_EQ(scripts() - before, 3);
}

// Any local process may set the tunnel DNS servers through the core's API. An adapter whose own
// servers happen to equal them (a user's static servers) is still the user's: the watchdog's
// clean-up, here on the simulated Windows host, leaves it as it is, and resets only the adapter
// and the DNS-over-HTTPS registration the core's journal says it set.
TEST_F(Cleanup, WatchdogResetsOnlyWhatTheCoresJournalNames) {
    const QString winsim = QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath(QStringLiteral("winsim"));
    const QString hostFile = QDir(_machine.path()).filePath(QStringLiteral("host.json"));
    const ProgramCommand hostPowerShell{winsim, {"--state", hostFile, "--host", "workstation", "--", "powershell"}};
    auto powerShell = [&](const QString& script) {
        const ProcessOutput out = test::run(runPowerShellScript(hostPowerShell, script));
        ASSERT_EQ(out.exitCode, 0) << out.standardOutput.toStdString();
    };
    auto adapter = [&](const std::string& name) {
        const ProcessOutput out = test::run(runProgram({winsim, {"--state", hostFile, "--show"}}, {}));
        const json::Json host = json::parse(out.standardOutput.toStdString()).value();
        for (const auto& a : host["adapters"]) {
            if (a["name"] == name) return json::Json{{"dnsSource", a["dnsSource"]}, {"dnsServers", a["dnsServers"]}};
        }
        return json::Json();
    };
    _core.on("GET", "/api/status", FakeReply::json(200, state("disconnected")));
    _core.on("GET", "/api/settings",
             FakeReply::json(200, R"({"killSwitchEnabled":false,"dnsProtectionEnabled":true,)"
                                  R"("tunDns":["9.9.9.9","149.112.112.112"]})"));
    powerShell("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet 2' -ServerAddresses @('9.9.9.9','149.112.112.112')");
    powerShell(
        QString::fromUtf8("Set-DnsClientServerAddress -InterfaceAlias 'Kat\u2019\u2019s Wi-Fi' "
                          "-ServerAddresses @('127.0.0.1')"));
    powerShell(
        "Add-DnsClientDohServerAddress -ServerAddress '8.8.8.8' -DohTemplate 'https://dns.google/dns-query' "
        "-AllowFallbackToUdp $false -AutoUpgrade $true");
    // What a core that ended while connected left, in the form the core writes.
    ASSERT_TRUE(fs::writeFileAtomic(_options.journalPath,
                                    "{\"version\": 1, \"held\": false, \"dns\": {\"adapters\": [{\"alias\": "
                                    "\"Kat\u2019s Wi-Fi\", \"servers\": [], \"static\": false}], \"dohAdded\": "
                                    "[\"8.8.8.8\"], \"dohReplaced\": [], \"tunnelServers\": [\"127.0.0.1\"]}}"));

    NetworkProtectionService protection(_api, hostPowerShell);
    NetworkWatchdog watchdog(_api, protection, _options);
    test::run(watchdog.ensureCleanNetwork());
    EXPECT_EQ(watchdog.cleanups(), 1);
    EXPECT_EQ(adapter("Ethernet 2"),
              (json::Json{{"dnsSource", "static"}, {"dnsServers", json::Json::array({"9.9.9.9", "149.112.112.112"})}}));
    EXPECT_EQ(adapter("Kat\u2019s Wi-Fi")["dnsSource"], "dhcp");
    const ProcessOutput doh = test::run(
        runPowerShellScript(hostPowerShell, "Get-DnsClientDohServerAddress | Select-Object -ExpandProperty ServerAddress"));
    EXPECT_EQ(doh.standardOutput.trimmed().toStdString(), "1.1.1.1");
}

TEST(ErrorScreen, RowsCheckTheProgramFolderAndExitEndsWithOne) {
    QTemporaryDir programDir;
    QFile engine(QDir(programDir.path()).filePath("zelk_engine.dll"));
    ASSERT_TRUE(engine.open(QIODevice::WriteOnly));
    engine.close();
    int exitCode = -1;
    ErrorScreen screen(programDir.path(), [&](int code) { exitCode = code; });
    screen.resize(420, 820);
    test::settle();
    QList<bool> present;
    for (QWidget* row : screen.findChildren<QWidget*>("fileRow")) present.append(row->property("present").toBool());
    EXPECT_EQ(present, (QList<bool>{true, false, false}));
    // The folder shown is the one the rows looked in, wherever the process was started from.
    ASSERT_NE(QDir(programDir.path()).absolutePath(), QDir::currentPath());
    EXPECT_EQ(test::find<QLabel>(&screen, "currentDirectory")->text(),
              QDir::toNativeSeparators(QDir(programDir.path()).absolutePath()));
    test::shot(&screen, "error_app");
    // Nothing cut off in the runner's smallest window and a laptop's either.
    for (const QSize size : {QSize(320, 620), QSize(286, 560)}) {
        screen.resize(size);
        test::settle();
        const QStringList faults = test::layoutFaults(&screen);
        EXPECT_TRUE(faults.isEmpty()) << size.width() << "x" << size.height() << ":\n  "
                                      << faults.join(QStringLiteral("\n  ")).toStdString();
    }
    test::shot(&screen, "small_error_app");
    auto* exit = test::find<QPushButton>(&screen, "exitButton");
    EXPECT_EQ(exit->text(), "Exit");
    // Its white words read on its red at 4.5:1 or more.
    const QColor fill = screen.grab().toImage().pixelColor(exit->mapTo(&screen, QPoint(exit->width() / 2, 4)));
    EXPECT_GE(ui::contrastRatio(fill, Qt::white), 4.5) << fill.name().toStdString();
    test::click(exit);
    EXPECT_EQ(exitCode, 1);
}

// A window holding the gate over a stand-in main screen.
struct GateWindow {
    QWidget root;
    QLabel* main = new QLabel("Main screen");
    SplashGate* gate;
    int checks = 0;
    GateWindow(std::function<QCoro::Task<bool>()> check, std::chrono::milliseconds limit = 10s) {
        root.resize(420, 820);
        root.setAutoFillBackground(true);
        ui::OverlayHost::markRoot(&root);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(0, 0, 0, 0);
        main->setAlignment(Qt::AlignCenter);
        gate = new SplashGate(
            main,
            [this, check] {
                ++checks;
                return check();
            },
            limit);
        layout->addWidget(gate);
        root.show();
        test::settle();
    }
};

QCoro::Task<bool> answer(bool mandatory) { co_return mandatory; }

TEST(SplashGate, PlaysTheLogoChecksOnceThenShowsTheMainScreen) {
    GateWindow w([] { return answer(false); });
    auto& clock = test::AnimationClock::instance();
    EXPECT_TRUE(w.main->isVisible());  // beneath the cover from the first frame
    EXPECT_EQ(w.gate->mainOpacity(), 0);
    clock.advance(300ms);
    test::shot(&w.root, "gate");
    clock.advance(300ms);
    EXPECT_EQ(w.checks, 0);  // the pause after the logo comes first
    clock.advance(260ms);
    EXPECT_EQ(w.checks, 1);
    EXPECT_FALSE(w.gate->revealed());
    clock.advance(620ms);  // the logo plays out
    EXPECT_TRUE(w.gate->revealed());
    EXPECT_FALSE(test::findVisible(&w.root, "gateCover"));
    clock.advance(520ms);
    EXPECT_EQ(w.gate->mainOpacity(), 1);
    EXPECT_EQ(w.checks, 1);
}

TEST(SplashGate, MessagesWaitWhileTheCoverIsUp) {
    const ui::SnackbarMessage toast{.text = "Scheduled maintenance tonight", .actionLabel = "Dismiss", .duration = 0ms};
    // A mandatory update: the cover stays, and a toast the main screen raises never shows over it.
    {
        GateWindow w([] { return answer(true); });
        ui::SnackbarHost* bar = ui::SnackbarHost::of(&w.root);
        bar->showMessage(toast);
        test::AnimationClock::instance().advance(1000ms);
        ASSERT_TRUE(w.gate->heldForUpdate());
        bar->showMessage(toast);
        test::settle();
        EXPECT_FALSE(test::findVisible(&w.root, "snackbar"));
    }
    // Without one, what was raised behind the cover shows once the main screen is revealed.
    GateWindow w([] { return answer(false); });
    ui::SnackbarHost* bar = ui::SnackbarHost::of(&w.root);
    bar->showMessage(toast);
    test::settle();
    EXPECT_FALSE(test::findVisible(&w.root, "snackbar"));
    test::AnimationClock::instance().advance(1700ms);
    ASSERT_TRUE(w.gate->revealed());
    EXPECT_TRUE(test::findVisible(&w.root, "snackbar"));
    EXPECT_EQ(bar->currentText(), "Scheduled maintenance tonight");
}

TEST(SplashGate, AMandatoryUpdateKeepsTheMainScreenHiddenUnderItsDialog) {
    GateWindow w([] { return answer(true); });
    test::AnimationClock::instance().advance(1000ms);
    EXPECT_TRUE(w.gate->heldForUpdate());
    test::AnimationClock::instance().advance(2000ms);
    EXPECT_FALSE(w.gate->revealed());
    EXPECT_EQ(w.gate->mainOpacity(), 0);
    // What the main screen shows over it: its update dialog, which no tap outside closes.
    auto* dialog = ui::FrostedDialog::withMessage("Update available (1.5.0)", "A mandatory update is required to continue.");
    dialog->addAction("Update", true);
    ui::DialogRoute* route = ui::DialogRoute::open(&w.root, dialog, false);
    test::settle();
    test::shot(&w.root, "gate_mandatory_update");
    route->close();
}

TEST(SplashGate, OpensWhenTheCheckDoesNotAnswerInTime) {
    CompletionRelay never;
    auto hang = [&never]() -> QCoro::Task<bool> {
        co_await qCoro(&never, &CompletionRelay::completed);
        co_return true;
    };
    GateWindow w(hang, 50ms);
    test::AnimationClock::instance().advance(900ms);
    EXPECT_EQ(w.checks, 1);
    ASSERT_TRUE(test::spinUntil([&] {
        test::AnimationClock::instance().advance(16ms);
        return w.gate->revealed();
    }));
    emit never.completed();  // a late answer changes nothing
    test::settle();
    EXPECT_FALSE(w.gate->heldForUpdate());
}

TEST(SplashGate, GoneWhileWaitingDoesNothingMore) {
    CompletionRelay later;
    auto slow = [&later]() -> QCoro::Task<bool> {
        co_await qCoro(&later, &CompletionRelay::completed);
        co_return false;
    };
    auto w = std::make_unique<GateWindow>(slow, 1h);
    test::AnimationClock::instance().advance(900ms);
    EXPECT_EQ(w->checks, 1);
    w.reset();
    emit later.completed();
    test::settle();
    test::AnimationClock::instance().advance(1000ms);
}

}  // namespace
}  // namespace zelk::app
