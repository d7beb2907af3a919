#include "core/orchestrator/orchestrator.h"

#include "core/orchestrator/unavailable_orchestrator.h"

namespace zelk::orchestrator {

std::string toString(State s) {
    switch (s) {
    case State::Disconnected: return "disconnected";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Failed: return "failed";
    }
    return "unknown-" + std::to_string(static_cast<int>(s));
}

Status UnavailableOrchestrator::Connect(const profile::Profile&) {
    return Error("connect is not available: this core has no connection engine");
}

Status UnavailableOrchestrator::Disconnect() { return Error("not connected"); }

Status UnavailableOrchestrator::UpdatePlatformOptions(const config::PrepareOptions& options) {
    std::lock_guard lock(mu_);
    platOpt_ = options;
    return {};
}

config::PrepareOptions UnavailableOrchestrator::platformOptions() const {
    std::lock_guard lock(mu_);
    return platOpt_;
}

}  // namespace zelk::orchestrator
