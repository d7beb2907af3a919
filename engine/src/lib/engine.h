#pragma once
// The engine object: its configuration, log, router, statistics and running flag, and the
// start and stop of the tunnel.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/lib/async_lock.h"
#include "engine/src/lib/stats.h"
#include "engine/src/logger/logger.h"
#include "engine/src/router/router.h"
#include "engine/src/transport/tun_interface.h"

namespace zelk::engine {

class VpnEngine {
public:
    // Makes the log and the router (from a deep copy of the rules); an invalid rule matcher
    // fails the construction.
    static VpnResult<std::unique_ptr<VpnEngine>> create(VpnConfig config);

    // Holds the running flag for its whole run. AlreadyRunning when running.
    boost::asio::awaitable<VpnResult<void>> start();
    // NotRunning when not running.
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
    // The interface the latest start opened; kept after a failed start.
    std::shared_ptr<TunInterface> tun_;
};

}  // namespace zelk::engine
