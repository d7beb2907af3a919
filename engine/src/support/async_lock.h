#pragma once
// A readers-writer lock for coroutines: waiting for it suspends the task, not the thread, so a
// holder may keep it across co_await (start and stop hold the engine's running flag for their
// whole run). Waiters are served in arrival order; a waiting writer holds back later readers.

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace zelk::engine {

class AsyncSharedMutex;

// Releases what it holds when it goes out of scope.
class [[nodiscard]] AsyncLockGuard {
public:
    AsyncLockGuard(AsyncSharedMutex* mutex, bool exclusive) : mutex_(mutex), exclusive_(exclusive) {}
    AsyncLockGuard(AsyncLockGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), exclusive_(o.exclusive_) {}
    AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { release(); }
    void release();

private:
    AsyncSharedMutex* mutex_;
    bool exclusive_;
};

class AsyncSharedMutex {
public:
    AsyncSharedMutex() = default;
    AsyncSharedMutex(const AsyncSharedMutex&) = delete;
    AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

    boost::asio::awaitable<AsyncLockGuard> lock();
    boost::asio::awaitable<AsyncLockGuard> lock_shared();

private:
    friend class AsyncLockGuard;
    using Handler = boost::asio::any_completion_handler<void()>;
    struct Waiter {
        bool exclusive;
        boost::asio::any_io_executor executor;  // where the waiting task resumes
        Handler handler;
    };

    boost::asio::awaitable<void> acquire(bool exclusive);
    bool try_acquire_locked(bool exclusive);
    void release(bool exclusive);

    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

// A value behind its own AsyncSharedMutex.
template <class T>
struct AsyncCell {
    explicit AsyncCell(T initial = T{}) : value(std::move(initial)) {}
    AsyncSharedMutex lock;
    T value;
};

}  // namespace zelk::engine
