#include "engine/src/support/async_lock.h"

#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::engine {

namespace asio = boost::asio;

void AsyncLockGuard::release() {
    if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release(exclusive_);
}

asio::awaitable<AsyncLockGuard> AsyncSharedMutex::lock() {
    co_await acquire(true);
    co_return AsyncLockGuard(this, true);
}

asio::awaitable<AsyncLockGuard> AsyncSharedMutex::lock_shared() {
    co_await acquire(false);
    co_return AsyncLockGuard(this, false);
}

bool AsyncSharedMutex::try_acquire_locked(bool exclusive) {
    if (!waiters_.empty() || writer_) return false;
    if (exclusive) {
        if (readers_ > 0) return false;
        writer_ = true;
    } else {
        ++readers_;
    }
    return true;
}

asio::awaitable<void> AsyncSharedMutex::acquire(bool exclusive) {
    {
        std::lock_guard guard(mutex_);
        if (try_acquire_locked(exclusive)) co_return;
    }
    auto initiation = [this, exclusive](auto handler) {
        std::unique_lock guard(mutex_);
        if (try_acquire_locked(exclusive)) {
            guard.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
        }
        boost::asio::any_io_executor ex = asio::get_associated_executor(handler);
        waiters_.push_back(Waiter{exclusive, std::move(ex), Handler(std::move(handler))});
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiation, asio::use_awaitable);
}

void AsyncSharedMutex::release(bool exclusive) {
    std::vector<Waiter> granted;
    {
        std::lock_guard guard(mutex_);
        if (exclusive) {
            writer_ = false;
        } else {
            --readers_;
        }
        while (!waiters_.empty() && !writer_) {
            Waiter& next = waiters_.front();
            if (next.exclusive) {
                if (readers_ > 0) break;
                writer_ = true;
            } else {
                ++readers_;
            }
            granted.push_back(std::move(next));
            waiters_.pop_front();
        }
    }
    for (Waiter& w : granted) asio::post(w.executor, std::move(w.handler));
}

}  // namespace zelk::engine
