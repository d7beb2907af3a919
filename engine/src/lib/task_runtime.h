#pragma once
// A multi-threaded task runtime: an Asio thread pool on which coroutines run, and a way for a
// host thread to run a coroutine there and block until it is done.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base/result.h"

namespace zelk::engine {

class TaskRuntime {
public:
    // One worker per processor. Fails with the system's reason when the threads cannot start.
    static Result<std::unique_ptr<TaskRuntime>> build();

    explicit TaskRuntime(unsigned threads) : pool_(threads) {}
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;
    // Stops the workers and waits for them; tasks not yet finished are dropped.
    ~TaskRuntime();

    boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // Runs body on the workers and blocks the calling thread until it has finished; an
    // exception that escapes the body is rethrown here. Never call it from a worker thread.
    template <class T>
    T block_on(boost::asio::awaitable<T> body) {
        auto done = boost::asio::co_spawn(pool_, std::move(body), boost::asio::use_future);
        return done.get();
    }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace zelk::engine
