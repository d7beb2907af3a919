#include "common/serve/accept_loop.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace zelk::serve {

namespace asio = boost::asio;

AcceptLoop::AcceptLoop(asio::any_io_executor executor, asio::ip::tcp::acceptor& acceptor, ConnectionSlots& slots,
                       AcceptErrorPolicy onError)
    : executor_(std::move(executor)),
      acceptor_(acceptor),
      slots_(slots),
      onError_(std::move(onError)),
      roomFreed_(executor_) {}

void AcceptLoop::wake() {
    asio::post(executor_, [this] { roomFreed_.cancel(); });
}

void AcceptLoop::close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    roomFreed_.cancel();
}

asio::awaitable<bool> AcceptLoop::awaitRoom() {
    roomFreed_.expires_at(asio::steady_timer::time_point::max());
    co_await roomFreed_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return acceptor_.is_open();
}

asio::awaitable<void> AcceptLoop::pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(executor_, time);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelk::serve
