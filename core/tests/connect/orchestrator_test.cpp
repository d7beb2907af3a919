// The orchestrator's state table, driven through fakes of its three parts that record every
// call in one log.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_support/eventually.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/parts.h"

namespace zelk::orchestrator {
namespace {

using namespace std::chrono_literals;

struct CallLog {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string c) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(c));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

struct FakeBuilder : Builder {
    CallLog& log;
    std::optional<Error> fail;
    explicit FakeBuilder(CallLog& l) : log(l) {}
    Result<std::string> Build(const profile::Profile& p) override {
        log.add("build " + p.ID);
        if (fail) return *fail;
        return std::string("config-of-" + p.ID);
    }
};

struct FakeEngine : Engine {
    CallLog& log;
    std::optional<Error> failStart, failStop;
    explicit FakeEngine(CallLog& l) : log(l) {}
    zelk::Status Start(const std::string& config) override {
        log.add("start " + config);
        if (failStart) return *failStart;
        return {};
    }
    EngineStatus Status() override { return EngineStatus::Stopped; }
    zelk::Status Stop() override {
        log.add("stop");
        if (failStop) return *failStop;
        return {};
    }
    void SetStoppedHandler(std::function<void(const Error&)> h) override { stopped = std::move(h); }
    std::function<void(const Error&)> stopped;
};

struct FakePlatform : Platform {
    CallLog& log;
    std::optional<Error> failPrepare, failCleanup;
    std::function<void()> duringPrepare, duringCleanup;
    std::function<void(const Error&)> lost;
    std::vector<DisconnectReason> reasons;  // of each Cleanup
    explicit FakePlatform(CallLog& l) : log(l) {}
    zelk::Status Prepare(const config::PrepareOptions& o) override {
        std::string c = "prepare dns=" + (o.TunDNS.empty() ? "" : o.TunDNS[0]) + " bypass=";
        for (const auto& h : o.BypassHosts) c += "[" + h + "]";
        log.add(c);
        if (duringPrepare) duringPrepare();
        if (failPrepare) return *failPrepare;
        return {};
    }
    zelk::Status Cleanup(DisconnectReason why) override {
        log.add("cleanup");
        reasons.push_back(why);
        if (duringCleanup) duringCleanup();
        if (failCleanup) return *failCleanup;
        return {};
    }
    void SetConnectionLostHandler(std::function<void(const Error&)> h) override { lost = std::move(h); }
    // The real platform ends the bridge, whose death comes back as a lost connection.
    void EndTunnel(const Error& why) override {
        log.add("end tunnel: " + why.message());
        if (lost) lost(why);
    }
};

profile::Profile profileAt(std::string id, std::string address) {
    profile::Profile p;
    p.ID = std::move(id);
    p.Server.Address = std::move(address);
    return p;
}

// Holds a step of the fake platform until the test lets it go: install hook() as the step's
// body, wait until a thread has entered it, then open() it.
struct StepGate {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::function<void()> hook() {
        return [this] {
            entered.set_value();
            released.wait();
        };
    }
    void waitEntered() { entered.get_future().wait(); }
    void open() { release.set_value(); }
};

struct Fixture {
    CallLog log;
    FakeBuilder builder{log};
    FakeEngine engine{log};
    FakePlatform platform{log};
    config::PrepareOptions base = [] {
        config::PrepareOptions o;
        o.Mode = "tun";
        o.TunDNS = {"127.0.0.1"};
        o.BypassHosts = {"keep.example"};
        return o;
    }();
    std::unique_ptr<Orchestrator> orch = New(builder, engine, &platform, base);
};

std::string text(const zelk::Status& st) { return st ? "ok" : st.error().message(); }

// One row: an action, the answer it gives, the state after it and the calls it made.
struct Row {
    const char* what;
    std::function<zelk::Status(Fixture&)> action;
    std::string answer;
    State after;
    std::vector<std::string> calls;
};

void runTable(const std::vector<Row>& rows) {
    Fixture f;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(text(r.action(f)), r.answer);
        EXPECT_EQ(toString(f.orch->State()), toString(r.after));
        EXPECT_EQ(f.log.take(), r.calls);
    }
}

auto connect(std::string id, std::string address = "198.51.100.7") {
    return [=](Fixture& f) { return f.orch->Connect(profileAt(id, address)); };
}
zelk::Status disconnect(Fixture& f) { return f.orch->Disconnect(DisconnectReason::User); }
template <class F>
auto with(F setup, std::function<zelk::Status(Fixture&)> action) {
    return [=](Fixture& f) {
        setup(f);
        return action(f);
    };
}

TEST(Orchestrator, StateTable) {
    const std::string prep = "prepare dns=127.0.0.1 bypass=[keep.example][198.51.100.7]";
    runTable({
        {"disconnect while disconnected", disconnect, "not connected", State::Disconnected, {}},
        {"connect", connect("a"), "ok", State::Connected, {"build a", "start config-of-a", prep}},
        {"connect while connected", connect("b"), "already connected or connecting", State::Connected, {}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"build fails",
         with([](Fixture& f) { f.builder.fail = Error("profile.server.address is required"); }, connect("c", "")),
         "profile.server.address is required",
         State::Failed,
         {"build c"}},
        {"connect again after a failed build",
         with(
             [](Fixture& f) {
                 f.builder.fail.reset();
                 f.engine.failStart = Error("start xray: exec /bin/xray.exe: No such file or directory");
             },
             connect("d")),
         "start xray: exec /bin/xray.exe: No such file or directory",
         State::Failed,
         {"build d", "start config-of-d"}},
        {"prepare fails: the engine is stopped",
         with(
             [](Fixture& f) {
                 f.engine.failStart.reset();
                 f.platform.failPrepare = Error("tun2socks path is required");
             },
             connect("e")),
         "tun2socks path is required",
         State::Failed,
         {"build e", "start config-of-e", prep, "stop"}},
        {"disconnect after a failed connect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"clean-up and stop failures still disconnect; the engine's wins",
         with(
             [](Fixture& f) {
                 f.platform.failPrepare.reset();
                 ASSERT_TRUE(f.orch->Connect(profileAt("f", "198.51.100.7")));
                 f.log.take();
                 f.platform.failCleanup = Error("cleanup failed");
                 f.engine.failStop = Error("stop failed");
             },
             disconnect),
         "stop failed",
         State::Disconnected,
         {"cleanup", "stop"}},
        {"the platform's failure when the engine stopped",
         with(
             [](Fixture& f) {
                 f.engine.failStop.reset();
                 ASSERT_TRUE(f.orch->Connect(profileAt("g", "198.51.100.7")));
                 f.log.take();
             },
             disconnect),
         "cleanup failed",
         State::Disconnected,
         {"cleanup", "stop"}},
    });
}

// The server address is appended to a copy of the options at every connect: it never piles up
// in the orchestrator's own options, and an empty address adds nothing.
TEST(Orchestrator, BypassHostsDoNotPileUp) {
    runTable({
        {"first",
         connect("a", "198.51.100.7"),
         "ok",
         State::Connected,
         {"build a", "start config-of-a", "prepare dns=127.0.0.1 bypass=[keep.example][198.51.100.7]"}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"second, other server",
         connect("b", "vpn.example.test"),
         "ok",
         State::Connected,
         {"build b", "start config-of-b", "prepare dns=127.0.0.1 bypass=[keep.example][vpn.example.test]"}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"no address",
         connect("c", ""),
         "ok",
         State::Connected,
         {"build c", "start config-of-c", "prepare dns=127.0.0.1 bypass=[keep.example]"}},
    });
}

// New options are taken in every state; the next connect copies them when it starts.
TEST(Orchestrator, PlatformOptionsReachTheNextConnect) {
    config::PrepareOptions changed;
    changed.TunDNS = {"9.9.9.9"};
    auto update = [&](Fixture& f) { return f.orch->UpdatePlatformOptions(changed); };
    runTable({
        {"connect",
         connect("a"),
         "ok",
         State::Connected,
         {"build a", "start config-of-a", "prepare dns=127.0.0.1 bypass=[keep.example][198.51.100.7]"}},
        {"update while connected", update, "ok", State::Connected, {}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"next connect",
         connect("b"),
         "ok",
         State::Connected,
         {"build b", "start config-of-b", "prepare dns=9.9.9.9 bypass=[198.51.100.7]"}},
    });
}

// A bridge that ends by itself fails the connection; what it left is torn down by the next
// disconnect, or by the next connect before it starts anew.
TEST(Orchestrator, LostConnection) {
    const std::string prep = "prepare dns=127.0.0.1 bypass=[keep.example][198.51.100.7]";
    auto lose = [](Fixture& f) {
        f.platform.lost(Error("tun2socks exited: exit status 1"));
        return zelk::Status{};
    };
    runTable({
        {"connect", connect("a"), "ok", State::Connected, {"build a", "start config-of-a", prep}},
        {"bridge ends", lose, "ok", State::Failed, {}},
        {"a second report changes nothing", lose, "ok", State::Failed, {}},
        {"connect tears down first",
         connect("b"),
         "ok",
         State::Connected,
         {"cleanup", "stop", "build b", "start config-of-b", prep}},
        {"bridge ends again", lose, "ok", State::Failed, {}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"connect after that starts clean", connect("c"), "ok", State::Connected, {"build c", "start config-of-c", prep}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"lost while the connect is still under way",
         with([&](Fixture& f) { f.platform.duringPrepare = [&f] { f.platform.lost(Error("tun2socks exited: <nil>")); }; },
              connect("d")),
         "tun2socks exited: <nil>",
         State::Failed,
         // The platform is told the tunnel is dead (the bridge that died makes that nothing).
         {"build d", "start config-of-d", prep, "end tunnel: tun2socks exited: <nil>"}},
        {"ignored while disconnected",
         with(
             [](Fixture& f) {
                 f.platform.duringPrepare = nullptr;
                 ASSERT_TRUE(f.orch->Disconnect(DisconnectReason::User));
                 f.log.take();
             },
             lose),
         "ok",
         State::Disconnected,
         {}},
    });
}

// The proxy program ending by itself is the tunnel's death: the platform ends the bridge, whose
// death comes back as a lost connection (so the kill switch decides as for any other), and the
// state is failed; a connect under way fails with the reason.
TEST(Orchestrator, TheProxyProgramEndingIsTheTunnelsDeath) {
    const std::string prep = "prepare dns=127.0.0.1 bypass=[keep.example][198.51.100.7]";
    auto programEnds = [](Fixture& f) {
        f.engine.stopped(Error("xray.exe exited: exit status 1"));
        return zelk::Status{};
    };
    runTable({
        {"connect", connect("a"), "ok", State::Connected, {"build a", "start config-of-a", prep}},
        {"the proxy program ends", programEnds, "ok", State::Failed, {"end tunnel: xray.exe exited: exit status 1"}},
        {"a late report changes nothing", programEnds, "ok", State::Failed, {}},
        {"disconnect", disconnect, "ok", State::Disconnected, {"cleanup", "stop"}},
        {"ends while the connect is still under way",
         with(
             [&](Fixture& f) {
                 f.platform.duringPrepare = [&f] { f.engine.stopped(Error("xray.exe exited: signal: killed")); };
             },
             connect("b")),
         "xray.exe exited: signal: killed",
         State::Failed,
         {"build b", "start config-of-b", prep, "end tunnel: xray.exe exited: signal: killed"}},
        {"ignored while disconnected",
         with(
             [](Fixture& f) {
                 f.platform.duringPrepare = nullptr;
                 ASSERT_TRUE(f.orch->Disconnect(DisconnectReason::User));
                 f.log.take();
             },
             programEnds),
         "ok",
         State::Disconnected,
         {}},
    });

    // Without a platform the state goes to failed at once.
    CallLog log;
    FakeBuilder builder(log);
    FakeEngine engine(log);
    auto orch = New(builder, engine, nullptr, {});
    ASSERT_TRUE(orch->Connect(profileAt("a", "198.51.100.7")));
    engine.stopped(Error("xray.exe exited: exit status 2"));
    EXPECT_EQ(orch->State(), State::Failed);
}

TEST(Orchestrator, StateText) {
    EXPECT_EQ(toString(State::Disconnected), "disconnected");
    EXPECT_EQ(toString(State::Connecting), "connecting");
    EXPECT_EQ(toString(State::Connected), "connected");
    EXPECT_EQ(toString(State::Failed), "failed");
    EXPECT_EQ(toString(static_cast<State>(7)), "unknown-7");
}

// While a connect waits in Prepare: the state answers "connecting", a second connect and a
// disconnect are refused at once, not made to wait.
TEST(Orchestrator, RefusalsDuringAConnectDoNotWait) {
    Fixture f;
    StepGate gate;
    f.platform.duringPrepare = gate.hook();
    auto connecting = std::async(std::launch::async, [&] { return f.orch->Connect(profileAt("a", "198.51.100.7")); });
    gate.waitEntered();
    EXPECT_EQ(f.orch->State(), State::Connecting);
    EXPECT_EQ(text(f.orch->Connect(profileAt("b", "x"))), "already connected or connecting");
    EXPECT_EQ(text(f.orch->Disconnect(DisconnectReason::User)), "not connected");
    gate.open();
    EXPECT_TRUE(connecting.get());
    EXPECT_EQ(f.orch->State(), State::Connected);
}

// A disconnect from the failed state and a connect that starts meanwhile do not interleave:
// the connect begins only after the disconnect has stopped the old engine.
TEST(Orchestrator, ConnectWaitsForADisconnectFromFailed) {
    Fixture f;
    f.platform.failPrepare = Error("boom");
    ASSERT_FALSE(f.orch->Connect(profileAt("a", "")));
    f.platform.failPrepare.reset();
    f.log.take();

    StepGate gate;
    f.platform.duringCleanup = gate.hook();
    auto disconnecting = std::async(std::launch::async, [&] { return f.orch->Disconnect(DisconnectReason::User); });
    gate.waitEntered();
    auto connecting = std::async(std::launch::async, [&] { return f.orch->Connect(profileAt("b", "")); });
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(f.orch->State(), State::Failed);
    gate.open();
    EXPECT_TRUE(disconnecting.get());
    EXPECT_TRUE(connecting.get());
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"cleanup", "stop", "build b", "start config-of-b",
                                                      "prepare dns=127.0.0.1 bypass=[keep.example]"}));
}

// The core ending by itself: a connection that is up or failed is taken down, nothing else is
// touched, and no connect is taken afterwards.
TEST(Orchestrator, TheCoresEndTakesDownWhatIsUpAndRefusesConnects) {
    struct Case {
        const char* what;
        std::function<void(Fixture&)> before;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"nothing up", [](Fixture&) {}, {}},
        {"connected", [](Fixture& f) { ASSERT_TRUE(f.orch->Connect(profileAt("a", ""))); }, {"cleanup", "stop"}},
        {"failed connect",
         [](Fixture& f) {
             f.platform.failPrepare = Error("boom");
             ASSERT_FALSE(f.orch->Connect(profileAt("a", "")));
         },
         {"cleanup", "stop"}},
        {"connection lost",
         [](Fixture& f) {
             ASSERT_TRUE(f.orch->Connect(profileAt("a", "")));
             f.platform.lost(Error("tun2socks exited: exit status 1"));
         },
         {"cleanup", "stop"}},
        {"disconnected by the user",
         [](Fixture& f) {
             ASSERT_TRUE(f.orch->Connect(profileAt("a", "")));
             ASSERT_TRUE(f.orch->Disconnect(DisconnectReason::User));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        c.before(f);
        f.platform.failPrepare.reset();
        f.log.take();
        EXPECT_TRUE(f.orch->Disconnect(DisconnectReason::CoreEnding));
        EXPECT_EQ(f.log.take(), c.calls);
        EXPECT_EQ(f.orch->State(), State::Disconnected);
        EXPECT_EQ(text(f.orch->Connect(profileAt("b", ""))), "core is shutting down");
        EXPECT_EQ(text(f.orch->Disconnect(DisconnectReason::User)), "not connected");
        EXPECT_TRUE(f.log.take().empty());
    }
}

// A connect under way when the core is told to end finishes first and is then taken down, so
// nothing it set up is left half-made.
TEST(Orchestrator, TheCoresEndWaitsForAConnectUnderWay) {
    Fixture f;
    StepGate gate;
    f.platform.duringPrepare = gate.hook();
    auto connecting = std::async(std::launch::async, [&] { return f.orch->Connect(profileAt("a", "")); });
    gate.waitEntered();
    auto ending = std::async(std::launch::async, [&] { return f.orch->Disconnect(DisconnectReason::CoreEnding); });
    EXPECT_EQ(ending.wait_for(100ms), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(connecting.get());
    EXPECT_TRUE(ending.get());
    EXPECT_EQ(f.log.take(), (std::vector<std::string>{"build a", "start config-of-a",
                                                      "prepare dns=127.0.0.1 bypass=[keep.example]", "cleanup", "stop"}));
    EXPECT_EQ(f.orch->State(), State::Disconnected);
}

// While the core's end waits for a connect under way, no other connect is taken; once that
// connect has failed, the end takes down what it left.
TEST(Orchestrator, NoConnectStartsWhileTheCoreEnds) {
    Fixture f;
    StepGate gate;
    f.platform.failPrepare = Error("boom");
    f.platform.duringPrepare = gate.hook();
    auto connecting = std::async(std::launch::async, [&] { return f.orch->Connect(profileAt("a", "")); });
    gate.waitEntered();
    auto ending = std::async(std::launch::async, [&] { return f.orch->Disconnect(DisconnectReason::CoreEnding); });
    // Refused as "already connected or connecting" until the end has been asked for.
    EXPECT_TRUE(test::eventually([&] { return text(f.orch->Connect(profileAt("b", ""))) == "core is shutting down"; }));
    gate.open();
    EXPECT_EQ(text(connecting.get()), "boom");
    EXPECT_TRUE(ending.get());
    EXPECT_EQ(text(f.orch->Connect(profileAt("b", ""))), "core is shutting down");
    EXPECT_EQ(f.orch->State(), State::Disconnected);
    EXPECT_EQ(f.log.take(),
              (std::vector<std::string>{"build a", "start config-of-a", "prepare dns=127.0.0.1 bypass=[keep.example]",
                                        "stop", "cleanup", "stop"}));
}

// Each take-down tells the platform why: the user's disconnect, a connect replacing a lost
// connection, the core's end.
TEST(Orchestrator, ThePlatformIsToldWhy) {
    Fixture f;
    ASSERT_TRUE(f.orch->Connect(profileAt("a", "")));
    ASSERT_TRUE(f.orch->Disconnect(DisconnectReason::User));
    ASSERT_TRUE(f.orch->Connect(profileAt("b", "")));
    f.platform.lost(Error("tun2socks exited: exit status 1"));
    ASSERT_TRUE(f.orch->Connect(profileAt("c", "")));
    ASSERT_TRUE(f.orch->Disconnect(DisconnectReason::CoreEnding));
    EXPECT_EQ(f.platform.reasons, (std::vector<DisconnectReason>{DisconnectReason::User, DisconnectReason::Replaced,
                                                                 DisconnectReason::CoreEnding}));
}

TEST(Orchestrator, WorksWithoutAPlatform) {
    CallLog log;
    FakeBuilder builder(log);
    FakeEngine engine(log);
    auto orch = New(builder, engine, nullptr, {});
    EXPECT_TRUE(orch->Connect(profileAt("a", "198.51.100.7")));
    EXPECT_TRUE(orch->Disconnect(DisconnectReason::User));
    EXPECT_EQ(log.take(), (std::vector<std::string>{"build a", "start config-of-a", "stop"}));
}

}  // namespace
}  // namespace zelk::orchestrator
