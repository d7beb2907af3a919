// The app's own recovery against the built core on the simulated Windows host (with Windows'
// default outbound allow rules), the kill switch on: whatever road it takes (the monitor's, or the
// check right after a connect) and however it ends (connected again, or given up), the host lets
// nothing out outside the tunnel in any state it passes through, although the recovery takes the
// tunnel down and makes it again each attempt. One that gives up ends with the core holding the
// network and the app saying so; each of the user's ways out then works, and the user's own
// disconnect gives the host back exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QTemporaryDir>

#include "app/services/connectivity_supervisor.h"
#include "app/services/core_api_service.h"
#include "app/services/network_protection_service.h"
#include "app/services/vpn_service.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scripted_probe.h"
#include "common/base/strings.h"
#include "core/tests/connect/core_on_host.h"
#include "winsim/model.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::run;

const std::string kHeldDetail = "The kill switch blocks all traffic until you connect again or turn it off.";
const std::string kHeldStatus = "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n";
const std::string kDisconnectedStatus = "{\"state\":\"disconnected\"}\n";

// "phase/stage detail |error", the enum prefixes dropped.
std::string describe(const ConnectionStatus& s) {
    std::string out = toString(s.phase()).mid(16).toStdString() + "/" + toString(s.stage()).mid(16).toStdString();
    if (s.detail()) out += " " + s.detail()->toStdString();
    if (s.error()) out += " |" + s.error()->toStdString();
    return out;
}

size_t killSwitchRules(const winsim::HostState& h) {
    return std::count_if(h.firewallRules.begin(), h.firewallRules.end(),
                         [](const winsim::FirewallRule& r) { return startsWith(r.displayName, "ZelkVPN Kill Switch "); });
}

using test::ScriptedProbe;

// A road to a recovery: how often the monitor looks, and what the probe answers.
struct Road {
    const char* name;
    std::chrono::milliseconds monitorInterval;
    std::vector<bool> answers;
    bool rest;
    bool recovers;
};

// The core with the kill switch on, the app's services in front of it, and a connection made by
// the supervisor; the host is traced from the probe's first call on.
class RecoveryRig {
public:
    void setUp(const Road& road) {
        ASSERT_NO_FATAL_FAILURE(_c.setUp(true));
        _before = _c.hostNow();
        ASSERT_FALSE(testing::leaks(*_c.host->snapshot()).empty()) << "an open host to begin with";
        _api = std::make_unique<CoreApiService>(
            CoreApiOptions{.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_c.port)),
                           .coreDir = _noCore.path(),
                           .coreProgram = test::builtCoreProgram()});
        _vpn = std::make_unique<VpnService>(*_api);
        _protection = std::make_unique<NetworkProtectionService>(*_api, hostPowerShell(), _c.journal());
        _probe = std::make_unique<ScriptedProbe>(road.answers, road.rest, [this] {
            const auto traced = _c.host->setTracing(true);
            ASSERT_TRUE(traced) << traced.error().message();
        });
        // The disconnect's bound is no deadline of the test: a slow machine's core still answers.
        _supervisor = std::make_unique<ConnectivitySupervisor>(*_vpn, *_protection,
                                                               SupervisorOptions{.monitorInterval = road.monitorInterval,
                                                                                 .disconnectLimit = 60s,
                                                                                 .clock = &_clock,
                                                                                 .probe = [this] { return (*_probe)(); }});
        for (const Profile& p : run(_api->fetchProfiles())) {
            if (p.id.toStdString() == _c.id) _profile = p;
        }
        ASSERT_TRUE(_profile);
    }

    ~RecoveryRig() {
        if (_supervisor) {
            run(_supervisor->disconnect());
            test::spinUntil([&] { return _supervisor->backgroundTasks() == 0; });
        }
    }

    // Connects and waits until the recovery has given up or brought the connection back.
    void recover(const Road& road) {
        ASSERT_TRUE(run(_supervisor->connectProfile(*_profile))) << _vpn->lastError().value_or("").toStdString();
        const auto settled = [&] {
            const ConnectionStatus& s = _supervisor->currentStatus();
            if (road.recovers) {
                return s.phase() == ConnectionPhase::connected && !_supervisor->isRecovering() && recovered();
            }
            return s.phase() == ConnectionPhase::error;
        };
        ASSERT_TRUE(test::spinUntil(settled, 180s)) << describe(_supervisor->currentStatus());
    }

    // Every state the host passed through since the first probe lets nothing out outside the
    // tunnel. The simulated host takes a bridge's adapter away at its first change after the
    // bridge ended, not when it ends (Windows takes a Wintun adapter away with its program), so
    // each state with the tunnel adapter is also checked without it: the bridge may have ended
    // there (the recovery's restart ends it).
    void expectNoLeakInAnyState(int minRestarts) {
        const auto states = _c.host->tracedStates();
        ASSERT_TRUE(states) << states.error().message();
        ASSERT_FALSE(states->empty());
        for (size_t i = 0; i < states->size(); ++i) {
            winsim::HostState h = (*states)[i];
            expectNoLeak(h, "state " + std::to_string(i) + " of " + std::to_string(states->size()), i + 1);
            if (const winsim::Adapter* tunnel = winsim::findAdapter(h, "ZelkVPN")) {
                winsim::removeAdapter(h, tunnel->index);
                expectNoLeak(h, "state " + std::to_string(i) + " without the tunnel", 1000 + i);
            }
        }
        std::cout << states->size() << " states of the host traced\n";
        // The recovery did restart the tunnel.
        int restarted = 0;
        for (const ConnectionStatus& s : _supervisor->history()) {
            if (s.detail() == QString("Restarting tunnel")) ++restarted;
        }
        EXPECT_GE(restarted, minRestarts);
    }

    static void expectNoLeak(const winsim::HostState& h, const std::string& which, uint64_t seed) {
        const auto leaked = testing::leaks(h, seed);
        EXPECT_TRUE(leaked.empty()) << which << ": " << leaked.size() << " leave, the first " << leaked.front() << "\n"
                                    << winsim::dumpHostState(h);
    }

    // The recovery gave up: the core holds the network and the app says so.
    void expectHeld() {
        EXPECT_EQ(describe(_supervisor->currentStatus()), "error/none " + kHeldDetail + " |Recovery failed");
        EXPECT_EQ(testing::httpGet(_c.port, "/api/status").body, kHeldStatus);
        EXPECT_TRUE(_c.held());
        const winsim::HostState h = *_c.host->snapshot();
        EXPECT_GT(killSwitchRules(h), 0u);
        const auto leaked = testing::leaks(h, 99);
        EXPECT_TRUE(leaked.empty()) << leaked.size() << " leave, the first " << leaked.front();
    }

    // The user's disconnect gives the host back exactly, with nothing held.
    void expectUsersDisconnectGivesTheHostBack() {
        EXPECT_TRUE(run(_supervisor->disconnect())) << _vpn->lastError().value_or("").toStdString();
        EXPECT_EQ(describe(_supervisor->currentStatus()), "disconnected/none Disconnected");
        expectHostBack();
    }

    void expectHostBack() {
        EXPECT_EQ(testing::httpGet(_c.port, "/api/status").body, kDisconnectedStatus);
        EXPECT_EQ(_c.hostNow(), _before);
        EXPECT_FALSE(std::filesystem::exists(_c.journal()));
    }

    // The core's status while the rig's profile is connected.
    std::string connectedStatus() const { return "{\"state\":\"connected\",\"profileId\":\"" + _c.id + "\"}\n"; }

    bool recovered() const {
        for (const ConnectionStatus& s : _supervisor->history()) {
            if (s.phase() == ConnectionPhase::reconnecting) return true;
        }
        return false;
    }

    ProgramCommand hostPowerShell() const {
        const QString bin = QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR"));
        const QString data = QString::fromStdString(_c.home.dataDir().string());
        return {QDir(bin).filePath("winsim"),
                {"--state", QDir(data).filePath("winsim-host.json"), "--log", QDir(data).filePath("winsim-commands.log"),
                 "--", "powershell"}};
    }

    testing::CoreOnHost _c;
    std::string _before;
    QTemporaryDir _noCore;
    test::FakeClock _clock;
    std::unique_ptr<CoreApiService> _api;
    std::unique_ptr<VpnService> _vpn;
    std::unique_ptr<NetworkProtectionService> _protection;
    std::unique_ptr<ScriptedProbe> _probe;
    std::unique_ptr<ConnectivitySupervisor> _supervisor;
    std::optional<Profile> _profile;
};

// The monitor finds traffic gone (two failed probes in a row) and the recovery either gives up
// after three attempts or connects again at its second; the check right after a connect fails and
// its recovery gives up. The kill switch's block stands through every state of the host.
TEST(RecoveryOnTheCore, TheKillSwitchHoldsThroughTheAppsRecovery) {
    const Road roads[] = {
        {"the monitor's recovery gives up", 50ms, {true}, false, false},
        {"the check after the connect fails and its recovery gives up", 1h, {}, false, false},
        {"the monitor's recovery connects again at its second attempt", 50ms, {true, false, false, false, true}, true, true},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        RecoveryRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(road));
        ASSERT_NO_FATAL_FAILURE(rig.recover(road));
        // A monitor tick may take one of the failed answers meant for the recovery (ticks do not
        // wait for each other): one that connects again may do so at its first attempt.
        rig.expectNoLeakInAnyState(road.recovers ? 1 : ConnectivitySupervisor::kRecoveryAttempts);
        if (road.recovers) {
            EXPECT_EQ(describe(rig._supervisor->currentStatus()), "connected/none Connected");
            EXPECT_EQ(testing::httpGet(rig._c.port, "/api/status").body, rig.connectedStatus());
        } else {
            rig.expectHeld();
        }
        rig.expectUsersDisconnectGivesTheHostBack();
    }
}

// After a recovery that gave up, each of the user's ways out of the hold works: connecting again
// takes the hold over (nothing leaks on the way), turning the switch off or the user's disconnect
// (as quitting sends it) gives the host back exactly, and "Restore connectivity" lets the hold go.
TEST(RecoveryOnTheCore, EachOfTheUsersWaysOutOfTheHoldWorks) {
    const Road road{"the check after the connect fails", 1h, {}, false, false};
    const struct {
        const char* name;
        std::function<void(RecoveryRig&)> wayOut;
    } ways[] = {
        {"connect again",
         [](RecoveryRig& rig) {
             // The probe fails no more: the connection stays up. The trace starts again here.
             rig._probe = std::make_unique<ScriptedProbe>(std::vector<bool>{}, true, nullptr);
             ASSERT_TRUE(rig._c.host->setTracing(false));
             ASSERT_TRUE(rig._c.host->setTracing(true));
             ASSERT_TRUE(run(rig._supervisor->connectProfile(*rig._profile)));
             EXPECT_EQ(testing::httpGet(rig._c.port, "/api/status").body, rig.connectedStatus());
             EXPECT_TRUE(test::spinUntil([&] { return rig._supervisor->backgroundTasks() == 0; }));
             const auto states = rig._c.host->tracedStates();
             ASSERT_TRUE(states);
             for (size_t i = 0; i < states->size(); ++i) {
                 RecoveryRig::expectNoLeak((*states)[i], "state " + std::to_string(i), 500 + i);
             }
             rig.expectUsersDisconnectGivesTheHostBack();
         }},
        {"turn the kill switch off",
         [](RecoveryRig& rig) {
             EXPECT_TRUE(run(rig._api->setKillSwitchEnabled(false)));
             rig.expectHostBack();
         }},
        {"the user's disconnect", [](RecoveryRig& rig) { rig.expectUsersDisconnectGivesTheHostBack(); }},
        {"restore connectivity",
         [](RecoveryRig& rig) {
             EXPECT_TRUE(run(rig._protection->restoreConnectivity()));
             EXPECT_TRUE(run(rig._supervisor->followRelease()));
             EXPECT_EQ(describe(rig._supervisor->currentStatus()), "disconnected/none Disconnected");
             EXPECT_EQ(testing::httpGet(rig._c.port, "/api/status").body, kDisconnectedStatus);
             EXPECT_FALSE(rig._c.held());
             const winsim::HostState h = *rig._c.host->snapshot();
             EXPECT_EQ(killSwitchRules(h), 0u);
             EXPECT_TRUE(winsim::packetPath(h, {"203.0.113.9", winsim::kProtoTCP, 443}).leaves());
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        RecoveryRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(road));
        ASSERT_NO_FATAL_FAILURE(rig.recover(road));
        ASSERT_NO_FATAL_FAILURE(rig.expectHeld());
        way.wayOut(rig);
    }
}

}  // namespace
}  // namespace zelk::app
