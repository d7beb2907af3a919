// CoreApiService against the built zelkvpn-core.exe, started as a real process in a home of its
// own on a loopback port the system picks, and against the core's HTTP server in this process
// where a test must hold the server's work at a point of its choosing.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <QRegularExpression>
#include <QTcpSocket>

#include "app/services/core_api_service.h"
#include "app/services/network_protection_service.h"
#include "app/services/vpn_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/support/stub_powershell.h"
#include "common/test_support/eventually.h"
#include "core/api/http_server.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/hostile_clients.h"
#include "core/tests/support/http_client.h"
#include "core/tests/support/request_flood.h"
#include "winsim/host.h"
#include "common/test_support/root_only.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

const char kLink[] =
    "vless://d3c1a5e2-7b1f-4c36-9a8e-52f0b7d4c913@srv.example:443?type=tcp&security=reality&pbk=AbC&fp=chrome"
    "&sni=www.example.org&sid=ab#Imported%20One";

// A link the core connects with on the simulated host: a 32-byte REALITY key and a fingerprint.
using zelk::testing::kConnectableLink;

QUrl loopback(uint16_t port) { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }

bool accepts(uint16_t port) {
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(1000);
}

class CoreContractTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A connect opens the proxy program's SOCKS port: a free one, never the default.
        _home.writeAppJson(json::Json{{"LocalSocksPort", _socksPort}});
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto port = _core->waitListening();
        ASSERT_TRUE(port) << _core->stderrText();
        _port = *port;
        _api = std::make_unique<CoreApiService>(
            CoreApiOptions{.baseUrl = loopback(*port), .coreDir = _noCore.path(), .coreProgram = test::builtCoreProgram()});
    }

    testing::CoreHome _home;
    const uint16_t _socksPort = test::closedLoopbackPort();
    std::unique_ptr<testing::CoreProcess> _core;
    uint16_t _port = 0;
    QTemporaryDir _noCore;
    std::unique_ptr<CoreApiService> _api;
};

TEST_F(CoreContractTest, ImportListAndDelete) {
    using test::run;
    const QList<Profile> presets = run(_api->fetchProfiles());
    ASSERT_FALSE(presets.isEmpty());
    for (const Profile& p : presets) {
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(p.id).hasMatch()) << p.id.toStdString();
        EXPECT_EQ(p.source, "preset");
        EXPECT_FALSE(p.isUserSource());
        EXPECT_FALSE(p.address.isEmpty());
        EXPECT_GT(p.port, 0);
    }

    const auto imported = run(_api->importVless(kLink, QString("  "), QString(" Iceland ")));
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->name, "Imported One");  // a blank name keeps the link's
    EXPECT_EQ(imported->country, "Iceland");
    EXPECT_EQ(imported->endpoint(), "srv.example:443");
    EXPECT_TRUE(imported->isUserSource());
    const auto plain = run(_api->importVless(kLink));
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->id, imported->id);

    QList<Profile> listed = run(_api->fetchProfiles());
    ASSERT_EQ(listed.size(), presets.size() + 2);
    EXPECT_EQ(listed.mid(0, presets.size()), presets);
    EXPECT_EQ(listed[presets.size()], *imported);
    EXPECT_EQ(listed.back(), *plain);

    EXPECT_TRUE(run(_api->deleteProfile(imported->id)));
    EXPECT_FALSE(run(_api->deleteProfile(imported->id)));  // 404 now
    EXPECT_FALSE(run(_api->deleteProfile(" " + plain->id)));
    listed = run(_api->fetchProfiles());
    EXPECT_EQ(listed.size(), presets.size() + 1);
    EXPECT_EQ(listed.back(), *plain);

    // A link the core refuses gives null.
    EXPECT_FALSE(run(_api->importVless("vless://nobody")).has_value());
    EXPECT_FALSE(run(_api->importVless("https://example.org")).has_value());
}

TEST_F(CoreContractTest, SettingsRoundTrip) {
    using test::run;
    EXPECT_EQ(json::dumpCompact(run(_api->fetchSettings())),
              R"({"killSwitchEnabled":true,"dnsProtectionEnabled":true,"tunDns":null})");

    EXPECT_TRUE(run(_api->setKillSwitchEnabled(false)));
    EXPECT_TRUE(run(_api->setDnsProtectionEnabled(false)));
    EXPECT_TRUE(run(_api->setTunDns({"9.9.9.9", "1.0.0.1"})));
    EXPECT_EQ(json::dumpCompact(run(_api->fetchSettings())),
              R"({"killSwitchEnabled":false,"dnsProtectionEnabled":false,"tunDns":["9.9.9.9","1.0.0.1"]})");

    // Refusals change nothing.
    EXPECT_FALSE(run(_api->setTunDns({"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"})));
    EXPECT_FALSE(run(_api->setTunDns({"dns.example"})));
    EXPECT_TRUE(run(_api->setTunDns({})));
    EXPECT_EQ(json::dumpCompact(run(_api->fetchSettings())),
              R"({"killSwitchEnabled":false,"dnsProtectionEnabled":false,"tunDns":[]})");

    // The protection service reads the same settings back.
    test::StubPowerShell powershell;
    powershell.replyAll("0");
    NetworkProtectionService protection(*_api);
    EXPECT_EQ(run(protection.fetchStatus()), (NetworkProtectionStatus{false, false, {}, false, false}));
    EXPECT_TRUE(run(protection.applyKillSwitch(true)));
    EXPECT_TRUE(run(protection.fetchStatus()).killSwitchEnabled);
}

TEST_F(CoreContractTest, StatusStatsLogsAndRefusals) {
    using test::run;
    EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
    EXPECT_EQ(json::dumpCompact(run(_api->fetchStats())), R"({"bytes_received":0,"bytes_sent":0,"connection_time":0})");
    EXPECT_TRUE(run(_api->fetchLogs(300)).empty());
    EXPECT_TRUE(run(_api->clearLogs()));
    // Unknown profile (404) and a disconnect while disconnected (400) are refusals, not errors.
    EXPECT_FALSE(run(_api->connectById("0123456789abcdef0123456789abcdef")));
    EXPECT_FALSE(run(_api->disconnect()));
}

// The core keeps its simulated Windows host in its data folder; the stand-in tun2socks.exe adds
// the tunnel adapter there and takes it away when it ends.
std::shared_ptr<winsim::Host> openHost(const testing::CoreHome& home) {
    auto opened = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                     std::nullopt);
    if (!opened) throw std::runtime_error(opened.error().message());
    return *opened;
}

bool hasTunnelAdapter(winsim::Host& host) { return winsim::findAdapter(*host.snapshot(), "ZelkVPN") != nullptr; }

TEST_F(CoreContractTest, ConnectReadStatsAndDisconnect) {
    using test::run;
    const auto profile = run(_api->importVless(kConnectableLink));
    ASSERT_TRUE(profile);
    const auto host = openHost(_home);
    VpnService vpn(*_api);

    ASSERT_TRUE(run(vpn.connectById(profile->id))) << vpn.lastError().value_or("").toStdString() << _core->stderrText();
    EXPECT_EQ(vpn.state(), VpnState::connected);
    EXPECT_FALSE(vpn.lastError().has_value());
    EXPECT_EQ(run(_api->fetchStatus()), "connected");
    EXPECT_TRUE(accepts(_socksPort));
    EXPECT_TRUE(hasTunnelAdapter(*host));

    // The statistics are the tunnel adapter's counters, past 4 GiB.
    ASSERT_TRUE(host->transact([](winsim::HostState& h, winsim::SimState&) {
        winsim::Adapter* tun = winsim::findAdapter(h, "ZelkVPN");
        tun->inOctets = 5ull << 30;
        tun->outOctets = 123456;
    }));
    const json::Json raw = run(_api->fetchStats());
    EXPECT_EQ(raw["bytes_received"], 5ull << 30);
    EXPECT_EQ(raw["bytes_sent"], 123456);
    const ConnectionStats stats = run(vpn.getStats());
    EXPECT_EQ(stats.bytesReceived, int64_t(5) << 30);
    EXPECT_EQ(stats.bytesSent, 123456);
    EXPECT_GE(stats.connectionTime, 0);
    EXPECT_EQ(stats.packetsSent + stats.packetsReceived + stats.lastActivity, 0);

    // A second connect: the service refuses without asking, the core refuses what is asked.
    EXPECT_FALSE(run(vpn.connectById(profile->id)));
    EXPECT_EQ(vpn.state(), VpnState::connected);
    EXPECT_FALSE(run(_api->connectById(profile->id)));
    EXPECT_EQ(run(_api->fetchStatus()), "connected");

    EXPECT_TRUE(run(vpn.disconnect())) << vpn.lastError().value_or("").toStdString();
    EXPECT_EQ(vpn.state(), VpnState::disconnected);
    EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
    EXPECT_EQ(json::dumpCompact(run(_api->fetchStats())), R"({"bytes_received":0,"bytes_sent":0,"connection_time":0})");
    // The proxy program and the bridge have ended.
    EXPECT_FALSE(accepts(_socksPort));
    EXPECT_FALSE(hasTunnelAdapter(*host));
    EXPECT_FALSE(run(vpn.disconnect()));

    // The client alone, once more on the same profile.
    EXPECT_TRUE(run(_api->connectById(profile->id)));
    EXPECT_EQ(run(_api->fetchStatus()), "connected");
    EXPECT_TRUE(run(_api->disconnect()));
    EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
    EXPECT_FALSE(run(_api->disconnect()));
}

// With no core listening, the client starts zelkvpn-core.exe from the program folder; the core
// it starts reads the same app.json and comes up on the port the client asks.
TEST(CoreStart, ClientStartsTheRealCore) {
    testing::CoreHome home;
    const uint16_t port = test::closedLoopbackPort();
    home.writeAppJson(json::Json{{"HTTPListen", "127.0.0.1:" + std::to_string(port)}});
    // The started core inherits this process's environment.
    const test::ScopedEnv appData("APPDATA", QString::fromStdString((home.root() / "appdata").string()));
    const test::ScopedEnv keys("XDG_DATA_HOME", QString::fromStdString(home.keyHome().string()));

    std::vector<qint64> started;
    CoreApiService api({.baseUrl = loopback(port),
                        .coreDir = QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR")),
                        .onCoreStarted = [&](qint64 pid) { started.push_back(pid); }});
    EXPECT_EQ(test::run(api.fetchStatus()), "unknown");
    ASSERT_EQ(started.size(), 1u);
    const bool up = test::spinUntil(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), port);
            return probe.waitForConnected(100);
        },
        15s);
    EXPECT_TRUE(up);
    if (up) {
        EXPECT_EQ(test::run(api.fetchStatus()), "disconnected");
    }

    // Started as the runner starts its core: in a session of its own, out of reach of the
    // terminal's Ctrl+C, and told (SIGTERM) when this process ends.
    const pid_t pid = pid_t(started[0]);
    EXPECT_EQ(::getsid(pid), pid);
    // This test started that core, so it ends it.
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(test::spinUntil([&] { return ::kill(pid, 0) != 0; }, 5s));
}

// As many clients as the core serves at once send request after request and never read an
// answer: the app's calls are answered all the same, each within the app's own time limit (a
// call that is not throws and fails the test), the statistics over their kept connection too.
TEST_F(CoreContractTest, CallsAreAnsweredWhileClientsNeverReadTheirAnswers) {
    using test::run;
    const auto profile = run(_api->importVless(kConnectableLink));
    ASSERT_TRUE(profile);
    constexpr size_t kServedAtOnce = 256;
    testing::raiseDescriptorLimit(kServedAtOnce + 256);
    testing::HostileClients stalling(_port, {.neverRead = kServedAtOnce});
    stalling.waitOpen(30s);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
        EXPECT_FALSE(run(_api->fetchProfiles()).isEmpty());
        EXPECT_TRUE(run(_api->fetchSettings()).contains("killSwitchEnabled"));
    }
    ASSERT_TRUE(run(_api->connectById(profile->id))) << _core->stderrText();
    EXPECT_EQ(run(_api->fetchStatus()), "connected");
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(run(_api->fetchStats()).contains("connection_time"));
    }
    EXPECT_TRUE(run(_api->disconnect()));
    EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
    // The clients were not merely held off: the core kept closing them.
    EXPECT_GT(stalling.reopened(), 0u);
}

// Under AddressSanitizer freed memory stays in quarantine: resident figures bound nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryBounds = false;
#else
constexpr bool kMemoryBounds = true;
#endif

// Clients that read the proxy logs and hang up at once, again and again (16 for 5 s, with an
// access log near its 5 MiB cut), leave no work behind them: the app's disconnect right after is
// answered within the app's own limit (a disconnect that is not gives false), the core's memory
// never reaches 300 MB on the way, and the app's own read of the logs is answered afterwards.
TEST_F(CoreContractTest, ADisconnectAfterAFloodOfLogReads) {
    using test::run;
    const auto profile = run(_api->importVless(kConnectableLink));
    ASSERT_TRUE(profile);
    VpnService vpn(*_api);
    ASSERT_TRUE(run(vpn.connectById(profile->id))) << vpn.lastError().value_or("").toStdString() << _core->stderrText();
    std::filesystem::create_directories(_home.proxyLogDir());
    std::ofstream(_home.proxyLogDir() / "xray-access.log", std::ios::binary) << testing::accessLogText(5'000'000);

    EXPECT_GT(testing::floodFor(_port, "/api/logs?limit=10000", 16, 5s), 0u);
    EXPECT_TRUE(run(vpn.disconnect())) << vpn.lastError().value_or("").toStdString();
    EXPECT_EQ(run(_api->fetchStatus()), "disconnected");
    const long peakKiB = testing::statusKiB(_core->pid(), "VmHWM");
    std::cout << "core memory at its peak: " << peakKiB << " KiB\n";
    if (kMemoryBounds) {
        EXPECT_LT(peakKiB, 300 * 1000);
    }
    const std::vector<json::Json> logs = run(_api->fetchLogs(300));
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const json::Json& e) { return e["source"] == "xray-access"; }),
              300);
}

// The core's own server, in this process, its lane of connects and disconnects narrowed to one
// request: while another client's disconnect holds the lane, the app's disconnect is answered
// busy, before anything runs; the client waits what the answer asks for, sends the request again
// once the lane is free, and the core runs it once.
TEST(CoreServerBusy, ADisconnectIsSentAgainOnceTheLaneIsFree) {
    using test::run;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    api::Router router;
    router.add(
        "/api/disconnect", "POST",
        [&](const api::Request&) {
            if (ran.fetch_add(1) == 0) released.wait();
            return api::Response::json(200, json::Json{{"status", "disconnected"}});
        },
        api::Runs::Connection);
    api::ServerLimits limits;
    limits.connectionLane = {1, 1};
    api::HttpServer server(router, limits);
    ASSERT_TRUE(server.listen({"127.0.0.1", 0}));
    server.start(1, 1);
    std::thread other([port = server.port()] {
        try {
            testing::httpPost(port, "/api/disconnect", "");
        } catch (const std::exception&) {
            // Only its place in the lane counts.
        }
    });
    ASSERT_TRUE(zelk::test::eventually([&] { return ran.load() == 1; }));

    // The other disconnect ends while the client waits; the lane is free before the wait is over.
    bool releasedYet = false;
    test::FakeClock clock;
    clock.onSleep([&](std::chrono::milliseconds) {
        releasedYet = true;
        release.set_value();
        EXPECT_TRUE(zelk::test::eventually([&] { return server.admitted(api::Runs::Connection) == 0; }));
    });
    QTemporaryDir noCore;
    CoreApiService client(
        {.baseUrl = loopback(server.port()), .coreDir = noCore.path(), .coreProgram = test::thisProgram(), .clock = &clock});
    // A limit well past the wait: the repeat is given what is left of it, and on a loaded machine
    // the default limit would leave it one second to be answered in.
    EXPECT_TRUE(run(client.disconnect(std::chrono::seconds(30))));
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(api::kRetryAfterSeconds)});
    EXPECT_EQ(ran.load(), 2);
    if (!releasedYet) release.set_value();
    other.join();
}

// The program folder's core run by another user (nobody here; on Windows another user's, with
// that user's data folder and profiles) is no core of this user's: the client takes it for no
// core at all and sends it nothing, so no share link lands in that user's list, and the log
// names who holds the address.
TEST(CoreOfAnotherUser, IsTakenForNoCore) {
    ZELK_SKIP_UNLESS_ROOT("to start the core as another user (nobody)");
    using test::run;
    constexpr uid_t kNobody = 65534;
    testing::CoreHome home;
    home.writeAppJson();
    testing::CoreProcess core(home, kNobody);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();
    const std::string listed = testing::httpGet(*port, "/api/profiles").body;

    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg) warnings << text;
        });
    QTemporaryDir noCore;
    CoreApiService api({.baseUrl = loopback(*port), .coreDir = noCore.path(), .coreProgram = test::builtCoreProgram()});
    VpnService vpn(api);
    EXPECT_EQ(run(api.fetchStatus()), "unknown");
    EXPECT_TRUE(run(vpn.coreTunnel()) == CoreTunnel::lost);
    EXPECT_TRUE(run(api.fetchProfiles()).isEmpty());
    EXPECT_FALSE(run(api.importVless(kLink)).has_value());
    EXPECT_EQ(json::dumpCompact(run(api.fetchSettings())), "{}");
    qInstallMessageHandler(previous);

    EXPECT_EQ(testing::httpGet(*port, "/api/profiles").body, listed);
    ASSERT_FALSE(warnings.isEmpty());
    const QString holder = QStringLiteral("is held by pid %1 (%2) as user 65534")
                               .arg(core.pid())
                               .arg(QString::fromStdString(
                                   std::filesystem::canonical(test::builtCoreProgram().toStdString()).string()));
    EXPECT_TRUE(warnings.first().contains(holder)) << warnings.first().toStdString();
}

}  // namespace
}  // namespace zelk::app
