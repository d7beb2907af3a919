#pragma once
// The accept loop of a local server whose connections hold slots of a ConnectionSlots (the
// core's local API and cloudsim's TLS server): while no slot can be had, new connections wait
// in the listen queue; each accepted one is admitted (at the cap the longest-waiting connection
// is taken back) and started. What an accept error means differs per server and is the
// caller's: a pause before the next accept, or the end of the loop.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/serve/connection_slots.h"

namespace zelk::serve {

// After an accept failed (the acceptor still open): how long to pause before the next one
// (zero: at once), or nothing to end the loop.
using AcceptErrorPolicy = std::function<std::optional<std::chrono::milliseconds>(const boost::system::error_code&)>;

// What a server does with what the loop accepts.
template <typename Connection>
struct AcceptSteps {
    // The executor the next connection runs on.
    std::function<boost::asio::any_io_executor()> executor;
    // The connection (a Slot) of an accepted socket.
    std::function<std::shared_ptr<Connection>(boost::asio::ip::tcp::socket)> make;
    // Starts a connection that holds its slot.
    std::function<void(std::shared_ptr<Connection>)> start;
};

class AcceptLoop {
public:
    // Runs on `executor`, which must run one handler at a time (a strand, or an io_context run
    // by one thread): the check for room and the wait for it are then one step, and a wake()
    // posted meanwhile comes after the wait has begun.
    AcceptLoop(boost::asio::any_io_executor executor, boost::asio::ip::tcp::acceptor& acceptor, ConnectionSlots& slots,
               AcceptErrorPolicy onError);
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    const boost::asio::any_io_executor& executor() const { return executor_; }

    // For the slots' wakeAcceptor: ends a wait for room, posted to the loop's executor.
    void wake();
    // Closes the acceptor and ends a wait for room: run() returns. On the loop's executor, or
    // while the loop is not running.
    void close();

    // Accepts until the acceptor closes (or the error policy ends the loop).
    template <typename Connection>
    boost::asio::awaitable<void> run(AcceptSteps<Connection> steps);

private:
    // Until the slots say there is room, or the acceptor closes (false).
    boost::asio::awaitable<bool> awaitRoom();
    boost::asio::awaitable<void> pause(std::chrono::milliseconds time);

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::acceptor& acceptor_;
    ConnectionSlots& slots_;
    const AcceptErrorPolicy onError_;
    // Waited on for room; the slots' next change after a failed check cancels it.
    boost::asio::steady_timer roomFreed_;
};

template <typename Connection>
boost::asio::awaitable<void> AcceptLoop::run(AcceptSteps<Connection> steps) {
    constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    for (;;) {
        // While every connection is busy with a request, the next ones wait in the listen queue.
        // The slots note that a loop waits when they find no room, and their next change posts
        // the wake-up, which runs after the wait below has begun.
        while (!slots_.hasRoom()) {
            if (!co_await awaitRoom()) co_return;
        }
        const boost::asio::any_io_executor home = steps.executor();
        auto [ec, socket] = co_await acceptor_.async_accept(home, kTuple);
        if (!acceptor_.is_open()) co_return;
        if (ec) {
            const std::optional<std::chrono::milliseconds> wait = onError_(ec);
            if (!wait) co_return;
            if (wait->count() > 0) co_await pause(*wait);
            continue;
        }
        auto conn = steps.make(boost::asio::ip::tcp::socket(std::move(socket)));
        // The room seen before the accept may have gone meanwhile (the waiting connection got its
        // request): this one then waits here for the next.
        while (!slots_.admit(*conn)) {
            if (!co_await awaitRoom()) co_return;
        }
        steps.start(std::move(conn));
    }
}

}  // namespace zelk::serve
