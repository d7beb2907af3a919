// Waiting for the adapter's read-wait event, here an eventfd as the stand-in wintun.dll gives
// it. Each wait below has no other way to end than the one the case is about: a wait that
// missed its event would hang until the test's time-out.

#include "engine/src/platform/read_wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zelk::engine
