#pragma once
// The engine's handle on the TUN adapter for one run of the tunnel: opening it creates the
// Wintun adapter and session (kept process-wide by the platform layer) and gives the adapter
// its address; the packet tasks read and write through it; closing ends the session.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/lib/async_lock.h"
#include "engine/src/logger/logger.h"

namespace zelk::engine {

class TunInterface {
public:
    // A closed interface over a copy of the settings.
    static std::shared_ptr<TunInterface> create(TunConfig settings, std::shared_ptr<Logger> logger);

    boost::asio::awaitable<VpnResult<void>> open();
    // Ends the Wintun session; always succeeds.
    boost::asio::awaitable<void> close();
    boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> read_packet();
    boost::asio::awaitable<VpnResult<void>> write_packet(std::span<const uint8_t> packet);

    TunInterface(TunConfig settings, std::shared_ptr<Logger> logger);

private:
    boost::asio::awaitable<bool> is_open();

    const TunConfig settings_;
    const std::shared_ptr<Logger> logger_;
    const std::shared_ptr<AsyncCell<bool>> open_ = std::make_shared<AsyncCell<bool>>(false);
};

}  // namespace zelk::engine
