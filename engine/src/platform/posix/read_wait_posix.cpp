// The read-wait event of this machine's stand-in wintun.dll is a descriptor. Asio watches
// descriptors edge-triggered and a wait never looks before it queues, so a packet that came
// between the empty receive and the wait would go unseen until the next one: once the wait is
// queued, a poll without timeout checks for one already there.

#include <poll.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/platform/read_wait.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class DescriptorWait final : public ReadWait, public std::enable_shared_from_this<DescriptorWait> {
public:
    DescriptorWait(asio::any_io_executor executor, int fd)
        : executor_(executor), fd_(fd), descriptor_(executor, ::dup(fd)), timer_(executor) {}

    asio::awaitable<void> wait(std::chrono::milliseconds limit) override {
        auto self = shared_from_this();
        auto initiate = [self, limit](auto handler) {
            const uint64_t generation = ++self->generation_;
            self->timer_.expires_after(limit);
            self->timer_.async_wait(asio::bind_executor(self->executor_, [self, generation](error_code ec) {
                if (!ec && generation == self->generation_) self->descriptor_.cancel();
            }));
            self->descriptor_.async_wait(asio::posix::descriptor_base::wait_read,
                                         [self, handler = std::move(handler)](error_code) mutable {
                                             self->timer_.cancel();
                                             std::move(handler)();
                                         });
            pollfd p{self->fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) self->descriptor_.cancel();
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    }

    asio::awaitable<void> close() override {
        // On the strand, so a timer handler still queued finds the generation moved on.
        co_await asio::dispatch(executor_, asio::use_awaitable);
        ++generation_;
        timer_.cancel();
        boost::system::error_code ignored;
        descriptor_.close(ignored);
    }

private:
    asio::any_io_executor executor_;
    int fd_;
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
    uint64_t generation_ = 0;
};

}  // namespace

std::shared_ptr<ReadWait> ReadWait::create(asio::any_io_executor executor, void* event) {
    return std::make_shared<DescriptorWait>(executor, static_cast<int>(reinterpret_cast<intptr_t>(event)));
}

}  // namespace zelk::engine
