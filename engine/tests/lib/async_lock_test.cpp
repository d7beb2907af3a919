#include "engine/src/support/async_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> yield_once() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Holds the lock over a few suspensions and records when it got in and left.
asio::awaitable<void> hold(AsyncSharedMutex& m, bool exclusive, std::string name, std::vector<std::string>& log) {
    std::optional<AsyncLockGuard> guard;
    if (exclusive) {
        guard.emplace(co_await m.lock());
    } else {
        guard.emplace(co_await m.lock_shared());
    }
    log.push_back(name + "+");
    for (int i = 0; i < 3; ++i) co_await yield_once();
    log.push_back(name + "-");
}

TEST(AsyncSharedMutexTest, WritersExcludeReadersShareInArrivalOrder) {
    asio::io_context ctx;
    AsyncSharedMutex m;
    std::vector<std::string> log;
    // w1 holds; r1 waits; w2 waits behind r1; r2 and r3 arrive after w2 and wait for it.
    for (auto [exclusive, name] : {std::pair{true, "w1"}, {false, "r1"}, {true, "w2"}, {false, "r2"}, {false, "r3"}}) {
        asio::co_spawn(ctx, hold(m, exclusive, name, log), asio::detached);
    }
    ctx.run();
    const std::vector<std::string> expected = {"w1+", "w1-", "r1+", "r1-", "w2+", "w2-", "r2+", "r3+", "r2-", "r3-"};
    EXPECT_EQ(log, expected);
}

TEST(AsyncSharedMutexTest, ReadersRunTogether) {
    asio::io_context ctx;
    AsyncSharedMutex m;
    std::vector<std::string> log;
    asio::co_spawn(ctx, hold(m, false, "a", log), asio::detached);
    asio::co_spawn(ctx, hold(m, false, "b", log), asio::detached);
    ctx.run();
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "a-", "b-"}));
}

TEST(AsyncSharedMutexTest, GuardsACellAcrossThreads) {
    asio::thread_pool pool(4);
    AsyncCell<long> counter(0);
    for (int t = 0; t < 8; ++t) {
        asio::co_spawn(
            pool,
            [&counter]() -> asio::awaitable<void> {
                for (int i = 0; i < 500; ++i) {
                    auto guard = co_await counter.lock.lock();
                    const long seen = counter.value;
                    co_await yield_once();  // another task would see the stale value without the lock
                    counter.value = seen + 1;
                }
            },
            asio::detached);
    }
    pool.join();
    EXPECT_EQ(counter.value, 4000);
}

}  // namespace
}  // namespace zelk::engine
