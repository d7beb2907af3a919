#pragma once
// The two tasks that carry a running tunnel's traffic: outbound_loop takes IP packets from the
// TUN adapter, asks the router and hands them to the VLESS client; inbound_loop writes what the
// client receives to the adapter. Both count what they move and end once their run is stopped.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/src/lib/stats.h"
#include "engine/src/logger/logger.h"
#include "engine/src/router/router.h"
#include "engine/src/support/async_lock.h"
#include "engine/src/support/packet_batch.h"
#include "engine/src/transport/tun_interface.h"
#include "engine/src/lib/server_link.h"

namespace zelk::engine {

// How long a loop waits after a read that brought nothing or failed: on the adapter's
// read-wait event (outbound) or a pause that a stop cuts short (inbound).
inline constexpr std::chrono::milliseconds kIdleWait{100};
// The most packets one pass of the outbound loop takes from the adapter: a burst is drained
// this far before its packets go on to the server.
inline constexpr size_t kMaxBatch = 256;

// One start's loops: the stop request they look at, and how the stop learns that both ended.
// Everything but the flag lives on the strand the loops run on.
class RunState : public std::enable_shared_from_this<RunState> {
public:
    explicit RunState(boost::asio::any_io_executor strand);

    bool stopping() const { return stopping_.load(); }
    // Sets the flag and cuts a loop's pause short.
    void request_stop();
    // True once both loops have ended; false when limit passed first.
    boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit);

    // For the loops (on the strand).
    boost::asio::awaitable<void> pause(std::chrono::milliseconds limit);
    void loop_ended();

private:
    boost::asio::awaitable<bool> wait_ended_on_strand(std::chrono::milliseconds limit);

    boost::asio::any_io_executor strand_;
    std::atomic<bool> stopping_ = false;
    int live_ = 2;
    boost::asio::steady_timer pause_;
    boost::asio::steady_timer ended_;
};

// Both run on the client's strand.
boost::asio::awaitable<void> outbound_loop(std::shared_ptr<RunState> run, std::shared_ptr<TunInterface> tun,
                                           std::shared_ptr<Router> router, std::shared_ptr<ServerLink> client,
                                           std::shared_ptr<Logger> logger, std::shared_ptr<AsyncCell<EngineStats>> stats);
boost::asio::awaitable<void> inbound_loop(std::shared_ptr<RunState> run, std::shared_ptr<ServerLink> client,
                                          std::shared_ptr<TunInterface> tun, std::shared_ptr<Logger> logger,
                                          std::shared_ptr<AsyncCell<EngineStats>> stats);

}  // namespace zelk::engine
