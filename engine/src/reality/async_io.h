#pragma once
// Asio pieces shared by the handshake and the stream: socket I/O as values, under a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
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

using Clock = std::chrono::steady_clock;

// What a socket in non-blocking mode takes at once: the count written, and would_block in ec
// when its send buffer filled before all of data went.
inline size_t write_now(tcp::socket& socket, std::span<const uint8_t> data, error_code& ec) {
    size_t done = 0;
    while (!ec && done < data.size()) done += socket.write_some(asio::buffer(data.data() + done, data.size() - done), ec);
    return done;
}

inline bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

// A time limit whose clock starts when something first has to wait: work that finishes without
// waiting never reads the clock.
class Deadline {
public:
    explicit Deadline(Clock::duration limit) : limit_(limit) {}
    Clock::time_point at() {
        if (!at_) at_ = Clock::now() + limit_;
        return *at_;
    }
    Clock::duration remaining() { return at() - Clock::now(); }
    bool passed() { return remaining() <= Clock::duration::zero(); }

private:
    Clock::duration limit_;
    std::optional<Clock::time_point> at_;
};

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
