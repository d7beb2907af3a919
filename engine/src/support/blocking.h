#pragma once
// Runs a blocking call (a netsh command that may take seconds) on a thread of its own and
// resumes the awaiting task on its executor when it is done, so no worker of the task runtime
// is held meanwhile.

#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelk::engine {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::invoke_result_t<F>> result;
    auto initiate = [&result, &f, ex](auto handler) {
        std::thread([&result, &f, ex, handler = std::move(handler)]() mutable {
            result.emplace(f());
            asio::post(ex, std::move(handler));
        }).detach();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(initiate, asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace zelk::engine
