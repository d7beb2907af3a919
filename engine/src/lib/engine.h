#pragma once
// The engine object: its configuration, log, router, statistics and running flag, and the
// start and stop of the tunnel.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/lib/stats.h"
#include "engine/src/logger/logger.h"
#include "engine/src/router/router.h"
#include "engine/src/support/async_lock.h"
#include "engine/src/transport/tun_interface.h"
#include "engine/src/lib/server_link.h"

namespace zelk::engine {

class RunState;

// How long a stop waits for the packet loops of the run it ends.
inline constexpr std::chrono::seconds kLoopStopLimit{2};

class VpnEngine {
public:
    // Makes the log and the router (from a deep copy of the rules); an invalid rule matcher
    // fails the construction.
    static VpnResult<std::unique_ptr<VpnEngine>> create(VpnConfig config);

    // Holds the running flag for its whole run. AlreadyRunning when running. A start that fails
    // closes what it opened (the adapter's session, the connection) before it returns.
    boost::asio::awaitable<VpnResult<void>> start();
    // NotRunning when not running. Ends the connection, waits for the run's packet loops (at
    // most kLoopStopLimit) and closes the interface.
    boost::asio::awaitable<VpnResult<void>> stop();

    boost::asio::awaitable<bool> is_running();
    boost::asio::awaitable<EngineStats> stats();
    const std::shared_ptr<Logger>& logger() const { return logger_; }

    VpnEngine(VpnConfig config, std::shared_ptr<Logger> logger, std::shared_ptr<Router> router);

private:
    void print_settings() const;

    const VpnConfig config_;
    const std::shared_ptr<Logger> logger_;
    const std::shared_ptr<Router> router_;
    // Shared with the packet tasks, which only read it.
    const std::shared_ptr<AsyncCell<bool>> running_ = std::make_shared<AsyncCell<bool>>(false);
    // Counts over the engine's whole life; start and stop never reset it.
    const std::shared_ptr<AsyncCell<EngineStats>> stats_ = std::make_shared<AsyncCell<EngineStats>>();
    // What the running tunnel holds; all empty when it is not running.
    std::shared_ptr<TunInterface> tun_;
    std::shared_ptr<ServerLink> client_;
    std::shared_ptr<RunState> run_;
};

}  // namespace zelk::engine
