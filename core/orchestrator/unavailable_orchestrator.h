#pragma once
// The orchestrator of a core built without its connection engine: it refuses every connect,
// so the API never reports a connection that does not exist.

#include <mutex>

#include "core/orchestrator/orchestrator.h"

namespace zelk::orchestrator {

class UnavailableOrchestrator final : public Orchestrator {
public:
    explicit UnavailableOrchestrator(config::PrepareOptions options) : platOpt_(std::move(options)) {}

    Status Connect(const profile::Profile& p) override;
    Status Disconnect() override;
    orchestrator::State State() const override { return orchestrator::State::Disconnected; }
    Status UpdatePlatformOptions(const config::PrepareOptions& options) override;

    config::PrepareOptions platformOptions() const;

private:
    mutable std::mutex mu_;
    config::PrepareOptions platOpt_;
};

}  // namespace zelk::orchestrator
