#pragma once
// The handler threads of the local API, in lanes by kind of work (router.h's Runs): changes of
// the user's data, connect and disconnect, and bulk reads each have threads of their own, so a
// connect or a disconnect never waits behind a log read, however many of those are asked.
//
// Each lane admits a bounded number of requests at once, counted from admission until the answer
// has been written (queued, running, or its answer on its way): past it a request is refused at
// once (503) instead of waiting, so a flood of requests costs the server a few answers' worth of
// memory and never a queue without end.

#include <boost/asio/thread_pool.hpp>
#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "core/api/router.h"

namespace zelk::api {

struct LaneLimits {
    size_t threads = 1;
    size_t admitted = 1;  // requests in the lane at once
};

class WorkLanes {
public:
    // A request's place in its lane, given back when the ticket goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : count_(other.count_) { other.count_ = nullptr; }
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { release(); }
        explicit operator bool() const { return count_ != nullptr; }
        void release();

    private:
        friend class WorkLanes;
        explicit Ticket(std::atomic<size_t>* count) : count_(count) {}
        std::atomic<size_t>* count_ = nullptr;
    };

    WorkLanes(LaneLimits changes, LaneLimits connection, LaneLimits bulk);
    ~WorkLanes();

    // A place in the lane of `runs` (not Quick); an empty ticket when the lane is full.
    Ticket admit(Runs runs);
    // The threads of that lane.
    boost::asio::thread_pool& threads(Runs runs);
    // Requests admitted to that lane at this moment.
    size_t admitted(Runs runs) const;

    // Ends the threads (work not yet begun is dropped); join waits for them.
    void stop();
    void join();

private:
    struct Lane {
        explicit Lane(LaneLimits l) : limits(l), pool(l.threads) {}
        const LaneLimits limits;
        std::atomic<size_t> count{0};
        boost::asio::thread_pool pool;
    };
    Lane& lane(Runs runs);
    const Lane& lane(Runs runs) const;

    std::array<std::unique_ptr<Lane>, 3> lanes_;
};

}  // namespace zelk::api
