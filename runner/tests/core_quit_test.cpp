// The built runner beside the real core in build/bin, on the simulated Windows host: a tunnel
// that is up when the runner is told to end is disconnected first, so the core puts the host's
// routes, DNS, firewall rules and IPv6 back before it is ended.

#include <gtest/gtest.h>

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "app/services/core_api_service.h"
#include "app/tests/support/qt_test.h"
#include "core/tests/support/core_process.h"
#include "runner/tests/support/runner_folder.h"
#include "winsim/host.h"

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

TEST(RunnerWithTheRealCore, EndingItWhileConnectedPutsTheHostBack) {
    zelk::testing::CoreHome home;
    const uint16_t port = app::test::closedLoopbackPort();
    const uint16_t socksPort = app::test::closedLoopbackPort();
    home.writeAppJson(json::Json{{"HTTPListen", "127.0.0.1:" + std::to_string(port)}, {"LocalSocksPort", socksPort}});
    const QString coreUrl = QStringLiteral("http://127.0.0.1:%1").arg(port);

    QTemporaryDir runtime;
    QProcessEnvironment env = test::runnerEnvironment(runtime.path(), coreUrl);
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString((home.root() / "appdata").string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(home.keyHome().string()));
    const QString bin = qEnvironmentVariable("ZELK_BIN_DIR");
    test::RunnerProcess runner(QDir(bin).filePath("zelk_vpn.exe"), {}, env, runtime.path());
    ASSERT_TRUE(runner.waitForOutput(QStringLiteral("window shown: ZelkVPN"))) << runner.output().toStdString();
    ASSERT_TRUE(spinUntil([&] { return accepts(port); }, 30s)) << runner.output().toStdString();

    QTemporaryDir noCore;
    app::CoreApiService api({.baseUrl = QUrl(coreUrl), .coreDir = noCore.path()});
    const auto profile = run(api.importVless(kConnectableLink));
    ASSERT_TRUE(profile);
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    winsim::Host& host = **opened;
    const json::Json before = networkState(host);

    ASSERT_TRUE(run(api.connectById(profile->id)));
    ASSERT_EQ(run(api.fetchStatus()), "connected");
    // The protection is applied in the background after the answer: wait for its last step, the
    // IPv6 rule, so the adapters' IPv6 is off when the runner is ended.
    ASSERT_TRUE(spinUntil([&] { return hasRule(networkState(host), "ZelkVPN IPv6 Block"); }, 30s));
    EXPECT_NE(networkState(host), before);

    runner.sendSigterm();
    EXPECT_EQ(runner.waitForExit(), 0) << runner.output().toStdString();
    EXPECT_TRUE(runner.output().contains("the core is connected; disconnecting before it is ended"))
        << runner.output().toStdString();
    EXPECT_FALSE(accepts(port)) << "the core outlived the runner";
    EXPECT_EQ(networkState(host), before);
    EXPECT_FALSE(accepts(socksPort)) << "the proxy program outlived the core";
}

}  // namespace
}  // namespace zelk::runner
