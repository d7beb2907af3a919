#pragma once
// Asio pieces shared by the handshake and the stream: socket I/O as values, under a deadline.

#include <chrono>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::engine::reality {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Awaits op, or gives nullopt when the deadline passes first (op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(kAsTuple);
    auto race = std::move(op) || std::move(wait);
    auto result = co_await std::move(race);
    if (result.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
}

}  // namespace zelk::engine::reality
