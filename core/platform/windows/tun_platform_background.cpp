#include "core/platform/windows/tun_platform_background.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

#include "common/log/log.h"

namespace zelk::platform {
namespace {

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

void Completion::fire() {
    {
        std::lock_guard lock(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

bool Completion::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
}

void Completion::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
}

SerialExecutor::SerialExecutor() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

SerialExecutor::~SerialExecutor() {
    work_.reset();
    thread_.join();
}

void SerialExecutor::post(std::function<void()> task) {
    boost::asio::post(io_, [task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            log::line(std::string("tun: background task failed: ") + e.what());
        } catch (...) {
            log::line("tun: background task failed");
        }
    });
}

void SerialExecutor::drain() {
    if (onExecutorThread()) return;
    std::promise<void> done;
    auto reached = done.get_future();
    boost::asio::post(io_, [&done] { done.set_value(); });
    reached.wait();
}

}  // namespace zelk::platform
