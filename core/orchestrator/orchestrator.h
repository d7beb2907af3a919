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

// Why a connection is taken down. Only the user's word gives the network back whatever the kill
// switch says; any other end leaves it held while the switch is on.
enum class DisconnectReason {
    User,        // the disconnect route
    CoreEnding,  // the core was told to end (a signal, a console event, the runner gone)
    Replaced,    // a connect tears down a connection that broke by itself before it starts anew
    Reconnect,   // a client takes the connection down to make it again (a recovery, another server)
};

class Orchestrator {
public:
    virtual ~Orchestrator() = default;
    // Runs on the caller's thread and may take seconds; State stays answerable meanwhile.
    virtual Status Connect(const profile::Profile& p) = 0;
    // Takes a connection that is up or failed down, the platform told why. A disconnect under
    // way finishes first. The user's (or a replacing) disconnect is refused with "not connected"
    // in any other state, a connect under way included. CoreEnding is the core ending by itself:
    // no connect is taken from then on ("core is shutting down"), a connect under way finishes
    // first and is then taken down, and with no connection up it succeeds doing nothing.
    virtual Status Disconnect(DisconnectReason reason) = 0;
    virtual orchestrator::State State() const = 0;
    // The id of the profile the last connect that was taken is for: while connecting and connected
    // it names the connection's profile, whichever client asked for it. Null before any connect.
    // Like State, answered without waiting; set before State shows that connect as connecting.
    virtual std::shared_ptr<const std::string> ProfileId() const = 0;
    virtual Status UpdatePlatformOptions(const config::PrepareOptions& options) = 0;
};

class Builder;
class Engine;
class Platform;

// The orchestrator over the three parts (parts.h), disconnected, with its own copy of the
// options. Builder, engine and platform must outlive it; plat may be null.
std::unique_ptr<Orchestrator> New(Builder& builder, Engine& eng, Platform* plat, config::PrepareOptions options);

}  // namespace zelk::orchestrator
