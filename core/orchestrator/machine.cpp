// The connection state machine: connect builds the proxy configuration, starts the proxy
// program and has the TUN platform route traffic into it; disconnect undoes both.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/log/log.h"
#include "core/orchestrator/orchestrator.h"
#include "core/orchestrator/parts.h"

namespace zelk::orchestrator {
namespace {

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
            cv_.wait(lock, [&] { return !disconnecting_ || busyState(); });
            if (closing_) return Error("core is shutting down");
            if (busyState()) return Error("already connected or connecting");
            setState(State::Connecting);
            lostWhileConnecting_.reset();
            opts = platOpt_;
            teardownFirst = live_;
            live_ = false;
        }
        // A connection that broke by itself (failed) still holds the engine and the platform.
        if (teardownFirst) {
            if (plat_ != nullptr) (void)plat_->Cleanup();
            (void)eng_.Stop();
        }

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
            live_ = true;
            if (lostWhileConnecting_) {
                setState(State::Failed);
                result = *lostWhileConnecting_;
                endTunnel = true;
            } else {
                setState(State::Connected);
            }
        }
        cv_.notify_all();
        // The proxy program died while the tunnel was being set up: the tunnel takes the road of
        // a lost connection (nothing happens when it was the bridge that died).
        if (endTunnel && plat_ != nullptr) plat_->EndTunnel(result.error());
        return result;
    }

    Status Disconnect() override {
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !disconnecting_; });
            if (state_ != State::Connected && state_ != State::Failed) return Error("not connected");
            disconnecting_ = true;
        }
        Status platErr;
        if (plat_ != nullptr) platErr = plat_->Cleanup();
        const Status engErr = eng_.Stop();
        endTakeDown();
        if (!engErr) return engErr;
        return platErr;
    }

    Status Shutdown() override {
        {
            std::unique_lock lock(mu_);
            closing_ = true;
            cv_.wait(lock, [&] { return !disconnecting_ && state_ != State::Connecting; });
            if (state_ != State::Connected && state_ != State::Failed) return {};
            disconnecting_ = true;
        }
        log::line("orchestrator: taking the connection down as the core ends");
        if (plat_ != nullptr) (void)plat_->Cleanup();
        const Status engErr = eng_.Stop();
        endTakeDown();
        return engErr;
    }

    // Read without the lock: status requests come often and must never wait for it.
    orchestrator::State State() const override { return shown_.load(std::memory_order_acquire); }

    // Taken in every state: the next connect copies the options when it starts.
    Status UpdatePlatformOptions(const config::PrepareOptions& options) override {
        std::lock_guard lock(mu_);
        platOpt_ = options;
        return {};
    }

private:
    // The end of a disconnect or a shutdown: the state is disconnected and whoever waits for the
    // take-down to finish goes on.
    void endTakeDown() {
        {
            std::lock_guard lock(mu_);
            setState(State::Disconnected);
            live_ = false;
            disconnecting_ = false;
        }
        cv_.notify_all();
    }

    // Called with mu_ held.
    void setState(orchestrator::State s) {
        state_ = s;
        shown_.store(s, std::memory_order_release);
    }

    bool busyState() const { return state_ == State::Connecting || state_ == State::Connected; }

    Status fail(const Error& e) {
        {
            std::lock_guard lock(mu_);
            setState(State::Failed);
        }
        cv_.notify_all();
        return e;
    }

    // The proxy program ended by itself: while connected the tunnel is dead, so the platform ends
    // the bridge as a lost connection (the kill switch's hold, or failed) and reports it back
    // through connectionLost; without a platform the state goes to failed at once.
    void engineStopped(const Error& why) {
        {
            std::lock_guard lock(mu_);
            log::line("orchestrator: the proxy program ended: " + why.message());
            if (state_ == State::Connecting) {
                if (!lostWhileConnecting_) lostWhileConnecting_ = why;
                return;
            }
            if (state_ != State::Connected) return;
            if (plat_ == nullptr) {
                setState(State::Failed);
                return;
            }
        }
        plat_->EndTunnel(why);
    }

    void connectionLost(const Error& why) {
        std::lock_guard lock(mu_);
        if (state_ == State::Connected) {
            setState(State::Failed);
            log::line("orchestrator: connection lost: " + why.message());
        } else if (state_ == State::Connecting) {
            lostWhileConnecting_ = why;
        }
    }

    Builder& builder_;
    Engine& eng_;
    Platform* plat_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    config::PrepareOptions platOpt_;
    orchestrator::State state_ = State::Disconnected;
    std::atomic<orchestrator::State> shown_{State::Disconnected};  // state_, for State()
    bool disconnecting_ = false;
    bool closing_ = false;  // the core is ending: no further connect
    // The engine runs and the platform is prepared: set by a connect that got through Prepare,
    // cleared by the next disconnect or connect, which tear them down.
    bool live_ = false;
    std::optional<Error> lostWhileConnecting_;
};

}  // namespace

std::unique_ptr<Orchestrator> New(Builder& builder, Engine& eng, Platform* plat, config::PrepareOptions options) {
    return std::make_unique<orchestratorImpl>(builder, eng, plat, std::move(options));
}

}  // namespace zelk::orchestrator
