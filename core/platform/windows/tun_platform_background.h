#pragma once
// What the TUN platform's background work is made of: one-shot signals, an injectable clock
// and the one serial executor that runs the platform's tasks.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::platform {

// Fired once, tested without waiting, stays fired.
class OneShot {
public:
    void fire() { fired_.store(true, std::memory_order_release); }
    bool fired() const { return fired_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> fired_{false};
};

// The end of one piece of background work, waited for with a limit.
class Completion {
public:
    void fire();
    // True once fired; false when limit passed first.
    bool waitFor(std::chrono::milliseconds limit);
    // Returns once fired, for work that is bounded by itself.
    void wait();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
};

// The time source of the waits, so tests can run the adapter wait without real pauses.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleepFor(std::chrono::milliseconds d) = 0;
};
Clock& systemClock();

// Runs posted tasks one after another on a thread of its own. Tasks must not wait for the
// platform's main lock: the platform waits for them while holding it.
class SerialExecutor {
public:
    SerialExecutor();
    // Runs what is queued, then ends the thread.
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(std::function<void()> task);
    // Returns once every task posted before the call has run.
    void drain();
    bool onExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace zelk::platform
