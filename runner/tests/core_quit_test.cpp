// The built runner beside the real core (the built programs in a folder of their own), on the
// simulated Windows host, ended while a tunnel is up in every way a runner ends: told to end (a
// tunnel that is up is disconnected first, so the core puts the host's routes, DNS, firewall rules
// and IPv6 back before it is ended), Ctrl+C in the terminal it was started from (it reaches the
// runner, never the core), and killed outright (the core notices and leaves the network as the kill
// switch says, then ends). And a start that finds the core's address held by another program.

#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/services/core_api_service.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "common/fs/files.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "runner/tests/support/runner_folder.h"
#include "winsim/host.h"
#include "winsim/packet_path.h"

namespace zelk::runner {
namespace {

using namespace std::chrono_literals;
using app::test::run;
using app::test::spinUntil;

using zelk::testing::kConnectableLink;

bool accepts(uint16_t port) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(200);
}

// The host as the disconnect leaves it: without the traffic counters and the tunnel adapter (the
// bridge takes it along when it ends). IPv6 is compared too: the core answers the disconnect only
// once the adapters' IPv6 bindings are back and its "ZelkVPN IPv6 Block" rule is gone.
json::Json networkState(winsim::Host& host) {
    auto snapshot = host.snapshot();
    if (!snapshot) throw std::runtime_error(snapshot.error().message());
    winsim::HostState state = *snapshot;
    std::erase_if(state.adapters, [](const winsim::Adapter& a) { return a.name == "ZelkVPN"; });
    for (winsim::Adapter& a : state.adapters) a.inOctets = a.outOctets = 0;
    return winsim::toJson(state);
}

bool hasRule(const json::Json& state, const std::string& name) {
    for (const auto& rule : state["firewallRules"]) {
        if (rule.value("displayName", "") == name) return true;
    }
    return false;
}

// How the runner is started: as scripts/run starts it, a background job of a shell script that
// a terminal runs as its foreground process group, the script's traps included (Ctrl+C makes
// the script exit, and its exit trap sends SIGTERM to the job and waits for it).
const char* const kRunScript = R"(children=()
cleanup() {
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
"$0" &
main=$!
children+=("$main")
status=0
wait "$main" || status=$?
exit "$status")";

// The built runner on a home of the real core, connected through the app's core client.
struct ConnectedRunner {
    zelk::testing::CoreHome home;
    uint16_t port = app::test::closedLoopbackPort();
    QString coreUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QTemporaryDir runtime;
    test::BuiltProgramFolder programs;
    std::unique_ptr<test::RunnerProcess> runner;
    std::shared_ptr<winsim::Host> host;
    json::Json before;

    // The runner's environment on the home's data folder. withPowerShell: the app's PowerShell is
    // answered by the same simulated host the core changes (as scripts/run arranges it); its
    // start-up clean-up then also resets the sample host's static DNS servers, as it does on
    // Windows, so only the test of that clean-up asks for it.
    QProcessEnvironment environment(bool withPowerShell = false) {
        QProcessEnvironment env = test::runnerEnvironment(runtime.path(), coreUrl);
        env.insert(QStringLiteral("APPDATA"), QString::fromStdString((home.root() / "appdata").string()));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.keyHome().string()));
        if (!withPowerShell) return env;
        const QString tools = QDir(runtime.path()).filePath(QStringLiteral("tools"));
        QDir().mkpath(tools);
        const std::string winsim = QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath("winsim").toStdString();
        const std::filesystem::path powershell = std::filesystem::path(tools.toStdString()) / "powershell";
        (void)fs::writeFileAtomic(powershell, "#!/bin/sh\nexec \"" + winsim + "\" -- powershell \"$@\"\n");
        std::filesystem::permissions(powershell, std::filesystem::perms::owner_all);  // 0700
        env.insert(QStringLiteral("PATH"), tools + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        env.insert(QStringLiteral("ZELK_WINSIM_STATE"),
                   QString::fromStdString((home.dataDir() / "winsim-host.json").string()));
        env.insert(QStringLiteral("ZELK_WINSIM_LOG"),
                   QString::fromStdString((home.dataDir() / "winsim-commands.log").string()));
        return env;
    }

    // viaScript: started by a shell script in a process group of its own (kRunScript).
    void start(bool killSwitch, bool viaScript = false) {
        home.writeAppJson(json::Json{{"HTTPListen", "127.0.0.1:" + std::to_string(port)},
                                     {"LocalSocksPort", app::test::closedLoopbackPort()}});
        const QProcessEnvironment env = environment();
        const QString program = programs.runner();
        if (viaScript) {
            runner = std::make_unique<test::RunnerProcess>(QStringLiteral("/bin/bash"),
                                                           QStringList{"-c", QString::fromLatin1(kRunScript), program}, env,
                                                           runtime.path(), true);
        } else {
            runner = std::make_unique<test::RunnerProcess>(program, QStringList{}, env, runtime.path());
        }
        ASSERT_TRUE(runner->waitForOutput(QStringLiteral("window shown: ZelkVPN"))) << runner->output().toStdString();
        ASSERT_TRUE(spinUntil([&] { return accepts(port); }, 30s)) << runner->output().toStdString();

        QTemporaryDir noCore;
        app::CoreApiService api(
            {.baseUrl = QUrl(coreUrl), .coreDir = noCore.path(), .coreProgram = programs.path() + "/zelkvpn-core.exe"});
        const auto profile = run(api.importVless(kConnectableLink));
        ASSERT_TRUE(profile);
        ASSERT_TRUE(run(api.setKillSwitchEnabled(killSwitch)));
        auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                         std::nullopt);
        ASSERT_TRUE(opened) << opened.error().message();
        host = *opened;
        before = networkState(*host);

        ASSERT_TRUE(run(api.connectById(profile->id)));
        ASSERT_EQ(run(api.fetchStatus()), "connected");
        // The protection is applied in the background after the answer: wait for its last step,
        // the IPv6 rule, so the adapters' IPv6 is off when the runner is ended.
        ASSERT_TRUE(spinUntil([&] { return hasRule(networkState(*host), "ZelkVPN IPv6 Block"); }, 30s));
        ASSERT_NE(networkState(*host), before);
    }

    std::filesystem::path journal() const { return home.journal(); }
    bool held() const {
        auto text = fs::readFile(journal());
        if (!text) return false;
        auto j = json::parse(*text);
        return j && (*j)["held"] == true;
    }
};

TEST(RunnerWithTheRealCore, EndingItWhileConnectedPutsTheHostBack) {
    ConnectedRunner c;
    ASSERT_NO_FATAL_FAILURE(c.start(true));
    c.runner->sendSigterm();
    EXPECT_EQ(c.runner->waitForExit(), 0) << c.runner->output().toStdString();
    EXPECT_TRUE(c.runner->output().contains("the core is connected; disconnecting before it is ended"))
        << c.runner->output().toStdString();
    EXPECT_FALSE(accepts(c.port)) << "the core outlived the runner";
    EXPECT_EQ(networkState(*c.host), c.before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
}

// Ctrl+C in the terminal: SIGINT to the whole foreground process group. The core is not in it, so
// the runner disconnects first and the host is as before, whatever the kill switch says.
TEST(RunnerWithTheRealCore, CtrlCInTheTerminalDisconnectsBeforeTheCoreEnds) {
    ConnectedRunner c;
    ASSERT_NO_FATAL_FAILURE(c.start(true, true));
    c.runner->signalGroup(SIGINT);
    EXPECT_EQ(c.runner->waitForExit(60s), 130) << c.runner->output().toStdString();
    EXPECT_TRUE(c.runner->output().contains("the core is connected; disconnecting before it is ended"))
        << c.runner->output().toStdString();
    EXPECT_FALSE(c.runner->output().contains("no disconnect before the core is ended")) << c.runner->output().toStdString();
    EXPECT_FALSE(accepts(c.port)) << "the core outlived the runner";
    EXPECT_EQ(networkState(*c.host), c.before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
}

// The runner killed outright (or crashing): the core is told, leaves the network as the kill
// switch says and ends by itself. Off: the host is as before, with no restart. On: the
// connection's changes stay, held and recorded, and a restarted core keeps them until the switch
// is turned off.
TEST(RunnerWithTheRealCore, AKilledRunnerLeavesTheNetworkAsTheKillSwitchSays) {
    for (const bool killSwitch : {false, true}) {
        SCOPED_TRACE(killSwitch ? "kill switch on" : "kill switch off");
        ConnectedRunner c;
        ASSERT_NO_FATAL_FAILURE(c.start(killSwitch));
        ::kill(static_cast<pid_t>(c.runner->pid()), SIGKILL);
        EXPECT_FALSE(c.runner->waitForExit().has_value());
        ASSERT_TRUE(spinUntil([&] { return !accepts(c.port); }, 60s)) << "the core outlived the runner";
        if (!killSwitch) {
            EXPECT_EQ(networkState(*c.host), c.before);
            EXPECT_FALSE(std::filesystem::exists(c.journal()));
            continue;
        }
        EXPECT_TRUE(c.held());
        const std::string heldHost = winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot());
        const winsim::HostState h = *c.host->snapshot();
        // Nothing leaves outside the dead tunnel (the server of the test's link is on loopback).
        const auto leaks = winsim::leaksOutside(h, "ZelkVPN", {}, 1000, 4);
        EXPECT_TRUE(leaks.empty()) << leaks.size() << " of 1000 leave, the first " << leaks.front();
        EXPECT_EQ(winsim::effectiveDnsServers(*winsim::findAdapter(h, "Ethernet")), std::vector<std::string>{"127.0.0.1"});
        EXPECT_TRUE(hasRule(networkState(*c.host), "ZelkVPN IPv6 Block"));

        zelk::testing::CoreProcess core(c.home);
        ASSERT_TRUE(core.waitListening()) << core.stderrText();
        EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), heldHost);
        EXPECT_TRUE(c.held());
        ASSERT_EQ(zelk::testing::httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
        EXPECT_EQ(networkState(*c.host), c.before);
        EXPECT_FALSE(std::filesystem::exists(c.journal()));
    }
}

// The user starts ZelkVPN again after the runner died with the kill switch on: the app's start-up
// clean-up leaves the core's hold in place (its status says so), and turning the switch off lets
// it go.
TEST(RunnerWithTheRealCore, AStartAfterADeathKeepsTheKillSwitchsHold) {
    ConnectedRunner c;
    ASSERT_NO_FATAL_FAILURE(c.start(true));
    ::kill(static_cast<pid_t>(c.runner->pid()), SIGKILL);
    EXPECT_FALSE(c.runner->waitForExit().has_value());
    ASSERT_TRUE(spinUntil([&] { return !accepts(c.port); }, 60s)) << "the core outlived the runner";
    ASSERT_TRUE(c.held());
    const std::string heldHost = winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot());

    test::RunnerProcess again(c.programs.runner(), {}, c.environment(true), c.runtime.path());
    ASSERT_TRUE(again.waitForOutput(QStringLiteral("network clean-up skipped: the kill switch holds the network"), 60s))
        << again.output().toStdString();
    EXPECT_EQ(winsim::dumpHostStateIgnoringRuleIds(*c.host->snapshot()), heldHost);
    EXPECT_TRUE(c.held());
    ASSERT_EQ(zelk::testing::httpPost(c.port, "/api/settings", R"({"killSwitchEnabled":false})").status, 200u);
    EXPECT_EQ(networkState(*c.host), c.before);
    EXPECT_FALSE(std::filesystem::exists(c.journal()));
    again.sendSigterm();
    EXPECT_EQ(again.waitForExit(), 0) << again.output().toStdString();
}

// Another program holds the core's address when the runner starts: the core the runner starts
// cannot listen and ends, the runner says so in its message box, naming the address and the
// program, and ends with 1; neither the runner nor the app sends that program anything (it would
// answer as a core: "connected", and take the user's share links).
TEST(RunnerWithTheRealCore, AStrangerOnTheCoresAddressIsToldAndSentNothing) {
    app::test::FakeCore stranger;
    stranger.on("GET", "/api/status", app::test::FakeReply::json(200, R"({"state":"connected"})"));
    stranger.on("GET", "/api/profiles", app::test::FakeReply::json(200, "[]"));
    zelk::testing::CoreHome home;
    home.writeAppJson(json::Json{{"HTTPListen", "127.0.0.1:" + std::to_string(stranger.port())}});
    QTemporaryDir runtime;
    test::BuiltProgramFolder programs;
    QProcessEnvironment env = test::runnerEnvironment(runtime.path(), stranger.baseUrl().toString());
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString((home.root() / "appdata").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.keyHome().string()));

    test::RunnerProcess runner(programs.runner(), {}, env, runtime.path());
    EXPECT_EQ(runner.waitForExit(), 1) << runner.output().toStdString();
    const QString box = QStringLiteral("ZelkVPN: Failed to start zelkvpn-core.exe: 127.0.0.1:%1 is held by pid %2 (%3)")
                            .arg(stranger.port())
                            .arg(QCoreApplication::applicationPid())
                            .arg(app::test::thisProgram());
    EXPECT_TRUE(runner.output().contains(box)) << runner.output().toStdString();
    EXPECT_TRUE(stranger.requests().empty()) << stranger.requests().front().target;
}

}  // namespace
}  // namespace zelk::runner
