// The connection state machine: connect builds the proxy configuration, starts the proxy
// program and has the TUN platform route traffic into it; disconnect undoes both.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/log/log.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/parts.h"

namespace zelk::orchestrator {
namespace {

// Where the connection is. State() shows each step as one of the four public states.
enum class Step {
    Disconnected,   // nothing of a connection runs ("disconnected")
    Connecting,     // a Connect builds, starts and prepares ("connecting")
    Connected,      // the engine runs and the platform is prepared ("connected")
    Failed,         // a connect failed; nothing it started still runs ("failed")
    Lost,           // the connection broke by itself; the engine and the platform still hold it
                    // until a disconnect or the next connect tears them down ("failed")
    Disconnecting,  // a Disconnect takes the connection down (shown as before: connected or failed)
    Ended,          // the core ends: taken down, and no connect is taken any more ("disconnected")
};

State shownAs(Step s) {
    switch (s) {
    case Step::Connecting: return State::Connecting;
    case Step::Connected: return State::Connected;
    case Step::Failed:
    case Step::Lost: return State::Failed;
    case Step::Disconnected:
    case Step::Disconnecting:
    case Step::Ended: break;
    }
    return State::Disconnected;
}

// The steps a Disconnect takes down.
bool isUp(Step s) { return s == Step::Connected || s == Step::Failed || s == Step::Lost; }

class orchestratorImpl final : public Orchestrator {
public:
    orchestratorImpl(Builder& builder, Engine& eng, Platform* plat, config::PrepareOptions options)
        : builder_(builder), eng_(eng), plat_(plat), platOpt_(std::move(options)) {
        if (plat_ != nullptr) plat_->SetConnectionLostHandler([this](const Error& why) { connectionLost(why); });
        eng_.SetStoppedHandler([this](const Error& why) { engineStopped(why); });
    }

    ~orchestratorImpl() override {
        eng_.SetStoppedHandler(nullptr);
        if (plat_ != nullptr) plat_->SetConnectionLostHandler(nullptr);
    }

    Status Connect(const profile::Profile& p) override {
        config::PrepareOptions opts;
        bool teardownFirst = false;
        {
            std::unique_lock lock(mu_);
            // A disconnect still running from the failed state finishes before this connect
            // starts, so it cannot stop what this connect starts.
            cv_.wait(lock, [&] { return step_ != Step::Disconnecting || shown() == State::Connected; });
            if (step_ == Step::Ended || endAsked_) return Error("core is shutting down");
            if (shown() == State::Connecting || shown() == State::Connected) {
                return Error("already connected or connecting");
            }
            teardownFirst = step_ == Step::Lost;
            // Named before the state says connecting, so a reader that sees connecting or
            // connected finds this connect's profile (or a later one's), never an earlier one.
            profileId_.store(std::make_shared<const std::string>(p.ID), std::memory_order_release);
            enter(Step::Connecting);
            lostWhileConnecting_.reset();
            opts = platOpt_;
        }
        // A connection that broke by itself still holds the engine and the platform.
        if (teardownFirst) (void)stopParts(DisconnectReason::Replaced);

        auto config = builder_.Build(p);
        if (!config) return fail(config.error());
        if (auto st = eng_.Start(*config); !st) return fail(st.error());
        if (plat_ != nullptr) {
            if (!p.Server.Address.empty()) opts.BypassHosts.push_back(p.Server.Address);
            if (auto st = plat_->Prepare(opts); !st) {
                (void)eng_.Stop();
                return fail(st.error());
            }
        }

        Status result;
        bool endTunnel = false;
        {
            std::lock_guard lock(mu_);
            if (lostWhileConnecting_) {
                enter(Step::Lost);
                result = *lostWhileConnecting_;
                endTunnel = true;
            } else {
                enter(Step::Connected);
            }
        }
        cv_.notify_all();
        // The proxy program died while the tunnel was being set up: the tunnel takes the road of
        // a lost connection (nothing happens when it was the bridge that died).
        if (endTunnel && plat_ != nullptr) plat_->EndTunnel(result.error());
        return result;
    }

    Status Disconnect(DisconnectReason reason) override {
        const bool ending = reason == DisconnectReason::CoreEnding;
        {
            std::unique_lock lock(mu_);
            if (ending) endAsked_ = true;
            cv_.wait(lock, [&] { return step_ != Step::Disconnecting && !(ending && step_ == Step::Connecting); });
            if (!isUp(step_)) {
                if (!ending) return Error("not connected");
                enter(Step::Ended);
                endAsked_ = false;
                return {};
            }
            enter(Step::Disconnecting);
        }
        if (ending) log::line("orchestrator: taking the connection down as the core ends");
        const Status st = stopParts(reason);
        {
            std::lock_guard lock(mu_);
            enter(ending ? Step::Ended : Step::Disconnected);
            if (ending) endAsked_ = false;
        }
        cv_.notify_all();
        return st;
    }

    // Read without the lock: status requests come often and must never wait for it.
    orchestrator::State State() const override { return shown_.load(std::memory_order_acquire); }

    std::shared_ptr<const std::string> ProfileId() const override { return profileId_.load(std::memory_order_acquire); }

    // Taken in every state: the next connect copies the options when it starts.
    Status UpdatePlatformOptions(const config::PrepareOptions& options) override {
        std::lock_guard lock(mu_);
        platOpt_ = options;
        return {};
    }

private:
    // The platform cleaned up for the reason, then the engine stopped, whatever the first gave:
    // the engine's error when there is one, else the platform's.
    Status stopParts(DisconnectReason reason) {
        Status platErr;
        if (plat_ != nullptr) platErr = plat_->Cleanup(reason);
        if (auto engErr = eng_.Stop(); !engErr) return engErr;
        return platErr;
    }

    // Called with mu_ held. Disconnecting keeps showing the state it started from.
    void enter(Step s) {
        step_ = s;
        if (s != Step::Disconnecting) shown_.store(shownAs(s), std::memory_order_release);
    }

    // Called with mu_ held.
    orchestrator::State shown() const { return shown_.load(std::memory_order_relaxed); }

    Status fail(const Error& e) {
        {
            std::lock_guard lock(mu_);
            enter(Step::Failed);
        }
        cv_.notify_all();
        return e;
    }

    // The proxy program ended by itself: while connected the tunnel is dead, so the platform ends
    // the bridge as a lost connection (the kill switch's hold, or failed) and reports it back
    // through connectionLost; without a platform the connection is lost at once.
    void engineStopped(const Error& why) {
        {
            std::lock_guard lock(mu_);
            log::line("orchestrator: the proxy program ended: " + why.message());
            if (step_ == Step::Connecting) {
                if (!lostWhileConnecting_) lostWhileConnecting_ = why;
                return;
            }
            if (step_ != Step::Connected) return;
            if (plat_ == nullptr) {
                enter(Step::Lost);
                return;
            }
        }
        plat_->EndTunnel(why);
    }

    void connectionLost(const Error& why) {
        std::lock_guard lock(mu_);
        if (step_ == Step::Connected) {
            enter(Step::Lost);
            log::line("orchestrator: connection lost: " + why.message());
        } else if (step_ == Step::Connecting) {
            lostWhileConnecting_ = why;
        }
    }

    Builder& builder_;
    Engine& eng_;
    Platform* plat_;

    mutable std::mutex mu_;
    std::condition_variable cv_;  // a connect or a disconnect ended
    config::PrepareOptions platOpt_;
    Step step_ = Step::Disconnected;
    std::atomic<orchestrator::State> shown_{State::Disconnected};  // step_ as State() shows it
    std::atomic<std::shared_ptr<const std::string>> profileId_;    // written under mu_
    // While connecting: why the connection broke before the connect was done, which ends it lost.
    std::optional<Error> lostWhileConnecting_;
    // The core asked to end while a connect or a disconnect was under way: no connect may start
    // before that disconnect of the core's end has run.
    bool endAsked_ = false;
};

}  // namespace

std::unique_ptr<Orchestrator> New(Builder& builder, Engine& eng, Platform* plat, config::PrepareOptions options) {
    return std::make_unique<orchestratorImpl>(builder, eng, plat, std::move(options));
}

}  // namespace zelk::orchestrator
