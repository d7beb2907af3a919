#pragma once
// The connection state machine as the API sees it: connect a profile, disconnect, read the
// state, and take new platform options for the next connect.

#include <memory>
#include <string>

#include "common/base/result.h"
#include "core/config/prepare_options.h"
#include "core/profile/profile.h"

namespace zelk::orchestrator {

enum class State : int {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Failed = 3,
};

// "disconnected", "connecting", "connected", "failed"; any other value "unknown-<n>".
std::string toString(State s);

class Orchestrator {
public:
    virtual ~Orchestrator() = default;
    // Runs on the caller's thread and may take seconds; State stays answerable meanwhile.
    virtual Status Connect(const profile::Profile& p) = 0;
    virtual Status Disconnect() = 0;
    // The core is ending by itself: no connect is taken from now on ("core is shutting down"), a
    // connect or disconnect under way finishes first, and a connection that is up or failed is
    // then taken down as a connection that ended without the user's word (the platform keeps
    // the kill switch's hold). Does nothing when no connection is up.
    virtual Status Shutdown() = 0;
    virtual orchestrator::State State() const = 0;
    virtual Status UpdatePlatformOptions(const config::PrepareOptions& options) = 0;
};

class Builder;
class Engine;
class Platform;

// The orchestrator over the three parts (parts.h), disconnected, with its own copy of the
// options. Builder, engine and platform must outlive it; plat may be null.
std::unique_ptr<Orchestrator> New(Builder& builder, Engine& eng, Platform* plat, config::PrepareOptions options);

}  // namespace zelk::orchestrator
