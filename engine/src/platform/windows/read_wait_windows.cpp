// Waits for Wintun's read-wait event with an Asio object handle over a duplicate of it, so the
// event Wintun owns is never closed here.

#include <windows.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "engine/src/platform/read_wait.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

HANDLE duplicate(void* event) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), static_cast<HANDLE>(event), GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0);
    return copy;
}

class EventWait final : public ReadWait, public std::enable_shared_from_this<EventWait> {
public:
    EventWait(asio::any_io_executor executor, void* event)
        : executor_(executor), handle_(executor, duplicate(event)), timer_(executor) {}

    asio::awaitable<void> wait(std::chrono::milliseconds limit) override {
        auto self = shared_from_this();
        auto initiate = [self, limit](auto handler) {
            self->arm_limit(limit);
            self->waiting_ = true;
            self->handle_.async_wait([self, handler = std::move(handler)](error_code) mutable {
                self->waiting_ = false;
                std::move(handler)();
            });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    }

    asio::awaitable<void> close() override {
        // On the strand, so a timer handler still queued finds the wait gone.
        co_await asio::dispatch(executor_, asio::use_awaitable);
        closed_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        handle_.close(ignored);
    }

private:
    // The limit's timer is armed once and left running across waits: re-arming it for every
    // wait would cost a timer update per burst of packets. It is armed anew only when it has
    // fired or would fire after this wait's limit, so a wait may end before its limit, never
    // after it.
    void arm_limit(std::chrono::milliseconds limit) {
        const auto at = std::chrono::steady_clock::now() + limit;
        if (limit_armed_ && limit_at_ <= at) return;
        limit_armed_ = true;
        limit_at_ = at;
        const uint64_t arm = ++arms_;
        timer_.expires_at(at);  // cancels the wait of an earlier arm
        auto self = shared_from_this();
        timer_.async_wait(asio::bind_executor(executor_, [self, arm](error_code) {
            if (arm != self->arms_) return;  // armed anew meanwhile
            self->limit_armed_ = false;
            if (self->waiting_ && !self->closed_) {
                error_code ignored;
                self->handle_.cancel(ignored);
            }
        }));
    }

    asio::any_io_executor executor_;
    asio::windows::object_handle handle_;
    asio::steady_timer timer_;
    bool waiting_ = false;
    bool limit_armed_ = false;
    std::chrono::steady_clock::time_point limit_at_;
    uint64_t arms_ = 0;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<ReadWait> ReadWait::create(asio::any_io_executor executor, void* event) {
    return std::make_shared<EventWait>(executor, event);
}

}  // namespace zelk::engine
