#pragma once
// The engine's handle on the TUN adapter for one run of the tunnel: opening it creates the
// Wintun adapter and session (stored process-wide by the platform layer) and gives the adapter
// its address through netsh; the packet tasks read and write through it; closing ends the
// session. The interface keeps its own reference to the session it opened, so the Wintun
// exports emptying the stored session cannot end it under a running engine.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/logger/logger.h"
#include "engine/src/platform/read_wait.h"
#include "engine/src/platform/wintun_glue.h"
#include "engine/src/support/async_lock.h"
#include "engine/src/support/packet_batch.h"

namespace zelk::engine {

// Time limits of the two netsh commands.
inline constexpr std::chrono::seconds kNetshAddressTimeout{5};
inline constexpr std::chrono::seconds kNetshDnsTimeout{3};

// The device behind an open interface: the settings and the session it opened.
struct TunDevice {
    TunConfig settings;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<WintunState> wintun;
    std::shared_ptr<ReadWait> read_wait;     // made by the first wait, on the reader's executor
    std::atomic<bool> session_over = false;  // a receive failed for good
};

class TunInterface {
public:
    // A closed interface over a copy of the settings.
    static std::shared_ptr<TunInterface> create(TunConfig settings, std::shared_ptr<Logger> logger);

    // Creates the adapter and session and configures the address. A failure after the session
    // was started ends it again: a failed open leaves nothing running.
    boost::asio::awaitable<VpnResult<void>> open();
    // Ends the session this interface opened; always succeeds.
    boost::asio::awaitable<void> close();
    // Packets from the adapter, appended to batch until the ring is empty or max_packets are
    // in it; nothing waits. What ended the batch: NoDataAvailable when the ring ran empty, or a
    // failure; none when it is full. A receive that fails for good (the adapter went away) ends
    // the session: IoError once, then NotRunning.
    boost::asio::awaitable<std::optional<VpnError>> read_packets(PacketBatch& batch, size_t max_packets);
    // Each packet to the adapter, in order: the ones written are counted, and each one that is
    // not (empty, longer than the MTU, refused by Wintun) leaves its error. Nothing is printed
    // per packet: the caller reports the failures.
    struct WriteOutcome {
        uint64_t packets = 0;
        uint64_t bytes = 0;
        std::vector<VpnError> failures;
    };
    boost::asio::awaitable<void> write_packets(std::span<const std::span<const uint8_t>> packets, WriteOutcome& outcome);
    // Waits until a packet is ready to read or limit has passed. Called by one reader at a time,
    // always on the same strand.
    boost::asio::awaitable<void> wait_for_packets(std::chrono::milliseconds limit);
    // True once a receive has failed for good.
    bool session_over();

    TunInterface(TunConfig settings, std::shared_ptr<Logger> logger);

private:
    boost::asio::awaitable<bool> is_open();

    const TunConfig settings_;
    const std::shared_ptr<Logger> logger_;
    const std::shared_ptr<AsyncCell<bool>> open_ = std::make_shared<AsyncCell<bool>>(false);
    const std::shared_ptr<AsyncCell<std::shared_ptr<TunDevice>>> device_ =
        std::make_shared<AsyncCell<std::shared_ptr<TunDevice>>>();
    std::atomic<bool> session_over_ = false;
};

// Gives the adapter of the stored session its IPv4 address (and, with a gateway, that gateway
// as its DNS server) through netsh. A netsh that fails or overruns is reported and passed over.
boost::asio::awaitable<VpnResult<void>> configure_adapter(std::string address, std::string netmask,
                                                          std::optional<std::string> gateway,
                                                          const std::shared_ptr<Logger>& logger);

}  // namespace zelk::engine
