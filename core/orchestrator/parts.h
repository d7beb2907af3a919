#pragma once
// The three parts the orchestrator drives, known to it only by these interfaces: the proxy
// configuration builder, the proxy-program engine and the TUN platform.

#include <functional>
#include <string>

#include "common/base/result.h"
#include "core/config/prepare_options.h"
#include "core/orchestrator/orchestrator.h"
#include "core/profile/profile.h"

namespace zelk::orchestrator {

class Builder {
public:
    virtual ~Builder() = default;
    // The proxy program's configuration for the profile, or why the profile cannot be used.
    virtual Result<std::string> Build(const profile::Profile& p) = 0;
};

enum class EngineStatus { Stopped, Running };

class Engine {
public:
    virtual ~Engine() = default;
    // Writes the configuration and starts the proxy program; succeeds only once it serves.
    virtual zelk::Status Start(const std::string& config) = 0;
    virtual EngineStatus Status() = 0;
    // Ends the proxy program; never fails.
    virtual zelk::Status Stop() = 0;
    // Called when the program a successful Start started ends by itself (not through Stop), with
    // the reason. An empty function unregisters; once this returns, the previous function is no
    // longer running and will not be called again.
    virtual void SetStoppedHandler(std::function<void(const Error&)> handler) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    // Takes the prepared connection down; why decides what stays (the kill switch holds unless
    // it is the user's word).
    virtual zelk::Status Cleanup(DisconnectReason why) = 0;
    virtual zelk::Status Prepare(const config::PrepareOptions& options) = 0;
    // Called when the connection a successful Prepare set up breaks by itself (the TUN bridge
    // ended), with the reason. An empty function unregisters; once this returns, the previous
    // function is no longer running and will not be called again.
    virtual void SetConnectionLostHandler(std::function<void(const Error&)> handler) = 0;
    // The tunnel of the prepared connection is dead for a reason of its own (the proxy program
    // ended): the bridge is ended as if it had died, so the connection takes the same road (the
    // kill switch's hold, or failed), reported with why. Does nothing when no connection is up.
    virtual void EndTunnel(const Error& why) = 0;
};

}  // namespace zelk::orchestrator
