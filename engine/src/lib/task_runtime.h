#pragma once
// A multi-threaded task runtime: worker threads on which coroutines run, and a way for a host
// thread to run a coroutine there and block until it is done.
//
// Each worker is an event loop of its own (one io_context, one thread), and a task stays on
// the worker it was spawned on. A busy tunnel moves a packet burst with one wake-up of its
// worker, where workers sharing one queue would hand every completion to whichever thread
// sleeps (a futex wake-up each, the largest cost of the packet path when measured).

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/base/result.h"

namespace zelk::engine {

class TaskRuntime {
public:
    // One worker per processor. Fails with the system's reason when the threads cannot start.
    static Result<std::unique_ptr<TaskRuntime>> build();

    // Throws std::system_error when a thread cannot start.
    explicit TaskRuntime(unsigned threads);
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;
    // Stops the workers and waits for them; tasks not yet finished are dropped.
    ~TaskRuntime();

    // The executor of one worker, each in turn.
    boost::asio::any_io_executor executor();

    // Runs body on a worker and blocks the calling thread until it has finished; an exception
    // that escapes the body is rethrown here. Never call it from a worker thread.
    template <class T>
    T block_on(boost::asio::awaitable<T> body) {
        auto done = boost::asio::co_spawn(executor(), std::move(body), boost::asio::use_future);
        return done.get();
    }

private:
    struct Worker {
        boost::asio::io_context context{1};
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
        std::thread thread;
    };

    void stop();

    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<size_t> next_{0};
};

}  // namespace zelk::engine
