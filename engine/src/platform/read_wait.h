#pragma once
// Waits for a Wintun session's read-wait event: on Windows the event handle Wintun gives, here
// the stand-in's descriptor, which polls readable while packets wait. The loops wait here when
// the receive ring is empty instead of sleeping blind, so a packet is taken as soon as it comes.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::engine {

class ReadWait {
public:
    // The event stays Wintun's: it is duplicated, never closed here. executor must be a strand
    // (or one thread): the waits run their timer and their wait on it.
    static std::shared_ptr<ReadWait> create(boost::asio::any_io_executor executor, void* event);
    virtual ~ReadWait() = default;

    // Returns once the event is signalled, and at the latest when limit has passed (a wait may
    // end sooner: the limit's timer outlives single waits). Must be called on the executor given
    // at creation, one wait at a time.
    virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds limit) = 0;
    // Lets go of the duplicate at once (a TUN device lives while a descriptor of it is open).
    // No wait may be in progress.
    virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace zelk::engine
