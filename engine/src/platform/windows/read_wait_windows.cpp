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
            const uint64_t generation = ++self->generation_;
            self->timer_.expires_after(limit);
            self->timer_.async_wait(asio::bind_executor(self->executor_, [self, generation](error_code ec) {
                if (!ec && generation == self->generation_) self->handle_.cancel();
            }));
            self->handle_.async_wait([self, handler = std::move(handler)](error_code) mutable {
                self->timer_.cancel();
                std::move(handler)();
            });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    }

    asio::awaitable<void> close() override {
        // On the strand, so a timer handler still queued finds the generation moved on.
        co_await asio::dispatch(executor_, asio::use_awaitable);
        ++generation_;
        timer_.cancel();
        boost::system::error_code ignored;
        handle_.close(ignored);
    }

private:
    asio::any_io_executor executor_;
    asio::windows::object_handle handle_;
    asio::steady_timer timer_;
    uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<ReadWait> ReadWait::create(asio::any_io_executor executor, void* event) {
    return std::make_shared<EventWait>(executor, event);
}

}  // namespace zelk::engine
