#pragma once
// The one ReadWait of both platforms, over an Asio object that waits for the event: a handle on
// Windows, a descriptor on Linux. Handle needs async_wait(handler), cancel(error_code&) and
// close(error_code&).

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/read_wait.h"

namespace zelk::engine {

template <class Handle>
class LimitedWait final : public ReadWait, public std::enable_shared_from_this<LimitedWait<Handle>> {
public:
    LimitedWait(boost::asio::any_io_executor executor, Handle handle)
        : executor_(executor), handle_(std::move(handle)), timer_(executor) {}

    boost::asio::awaitable<void> wait(std::chrono::milliseconds limit) override {
        auto self = this->shared_from_this();
        auto initiate = [self, limit](auto handler) {
            self->arm_limit(limit);
            self->waiting_ = true;
            self->handle_.async_wait([self, handler = std::move(handler)](boost::system::error_code) mutable {
                self->waiting_ = false;
                std::move(handler)();
            });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(initiate,
                                                                                           boost::asio::use_awaitable);
    }

    boost::asio::awaitable<void> close() override {
        // On the strand, so a timer handler still queued finds the wait gone.
        co_await boost::asio::dispatch(executor_, boost::asio::use_awaitable);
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
        auto self = this->shared_from_this();
        timer_.async_wait(boost::asio::bind_executor(executor_, [self, arm](boost::system::error_code) {
            if (arm != self->arms_) return;  // armed anew meanwhile
            self->limit_armed_ = false;
            if (self->waiting_ && !self->closed_) {
                boost::system::error_code ignored;
                self->handle_.cancel(ignored);
            }
        }));
    }

    boost::asio::any_io_executor executor_;
    Handle handle_;
    boost::asio::steady_timer timer_;
    bool waiting_ = false;
    bool limit_armed_ = false;
    std::chrono::steady_clock::time_point limit_at_;
    uint64_t arms_ = 0;
    bool closed_ = false;
};

}  // namespace zelk::engine
