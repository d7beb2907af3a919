// Waiting for the adapter's read-wait event, here an eventfd as the stand-in wintun.dll gives
// it. Each wait below has no other way to end than the one the case is about: a wait that
// missed its event would hang until the test's time-out.

#include "engine/src/platform/read_wait.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace zelk::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void set_event(int fd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
}

void reset_event(int fd) {
    uint64_t value = 0;
    ASSERT_EQ(::read(fd, &value, sizeof value), 8);
}

TEST(ReadWait, EndsOnTheEventOrTheLimit) {
    asio::io_context io;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto strand = asio::make_strand(io);
    auto waits = [&]() -> asio::awaitable<void> {
        auto wait = ReadWait::create(strand, reinterpret_cast<void*>(static_cast<intptr_t>(event)));
        // Set before the wait starts: no edge comes after it, yet the wait sees it.
        set_event(event);
        co_await wait->wait(1h);
        reset_event(event);
        // Set while the wait runs, from another thread.
        std::thread later([&] {
            std::this_thread::sleep_for(20ms);
            set_event(event);
        });
        co_await wait->wait(1h);
        later.join();
        reset_event(event);
        // Nothing comes: the limit ends the wait, although an earlier wait armed a longer one.
        co_await wait->wait(10ms);
        co_await wait->wait(10ms);
        co_await wait->close();
    };
    auto done = asio::co_spawn(strand, waits(), asio::use_future);
    io.run();
    done.get();
    ::close(event);
}

// CPU time this thread has used.
std::chrono::nanoseconds thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Waiting is asleep: 1.5 s of waits with a 50 ms limit and no event cost the waiting thread
// (which runs everything here) less than 50 ms of CPU time. A wait that returned at once would
// spin the whole time; CPU time, unlike wall time, a loaded machine does not inflate.
TEST(ReadWait, IdleWaitsCostLittleCpu) {
    constexpr auto kIdle = 1500ms;
    constexpr auto kCpuBound = 50ms;
    asio::io_context io;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto strand = asio::make_strand(io);
    int waits = 0;
    auto idle = [&]() -> asio::awaitable<void> {
        auto wait = ReadWait::create(strand, reinterpret_cast<void*>(static_cast<intptr_t>(event)));
        const auto until = std::chrono::steady_clock::now() + kIdle;
        while (std::chrono::steady_clock::now() < until) {
            co_await wait->wait(50ms);
            ++waits;
        }
        co_await wait->close();
    };
    const auto before = thread_cpu();
    auto done = asio::co_spawn(strand, idle(), asio::use_future);
    io.run();
    done.get();
    const auto spent = thread_cpu() - before;
    ::close(event);
    std::printf("idle read wait: %d waits, %.2f ms CPU in %lld ms\n", waits, spent.count() / 1e6,
                static_cast<long long>(kIdle.count()));
    EXPECT_LT(spent, kCpuBound) << waits << " waits";
}

}  // namespace
}  // namespace zelk::engine
