// The part of the launcher every operating system shares: one watcher thread per started
// program collects its output and notices its end, so waits can be bounded and the end can be
// reported to whoever asked. The watcher blocks on the program's output and its end; it never
// wakes on a timer while the program runs.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/launch/os_child.h"
#include "common/log/log.h"

namespace zelk::launch {
namespace {

using Clock = std::chrono::steady_clock;

// After the program has ended, a child of its own may still hold the output open; that output
// is read only this much longer.
constexpr std::chrono::milliseconds kDrainAfterExit{200};
// How long destroying a handle waits for a program it has just ended.
constexpr std::chrono::seconds kStopWait{5};

struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    detail::OsChildPtr child;
    std::string output;
    std::optional<detail::OsExit> exit;
    bool done = false;
    std::vector<std::function<void()>> onExit;
};

void watch(const std::shared_ptr<Shared>& s) {
    std::optional<Clock::time_point> endedAt;
    std::string chunk;
    while (true) {
        chunk.clear();
        std::optional<std::chrono::milliseconds> limit;
        if (endedAt) {
            const auto left = kDrainAfterExit -
                              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *endedAt);
            limit = std::max(left, std::chrono::milliseconds(0));
        }
        const bool outputOpen = detail::pump(*s->child, chunk, limit);
        {
            std::lock_guard lock(s->mu);
            s->output += chunk;
            if (!s->exit) {
                s->exit = detail::reap(*s->child);
                if (s->exit) endedAt = Clock::now();
            }
        }
        if (endedAt && (!outputOpen || Clock::now() - *endedAt >= kDrainAfterExit)) break;
    }
    // The end is announced only after the callbacks ran, so a waiter sees their effects; a
    // callback registered meanwhile is picked up by the next round.
    while (true) {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(s->mu);
            if (s->onExit.empty()) {
                s->done = true;
                break;
            }
            callbacks.swap(s->onExit);
        }
        for (auto& fn : callbacks) fn();
    }
    s->cv.notify_all();
}

class ChildProcess final : public Process {
public:
    ChildProcess(detail::OsChildPtr child, bool outlive)
        : s_(std::make_shared<Shared>()), pid_(detail::processId(*child)), outlive_(outlive) {
        s_->child = std::move(child);
        watcher_ = std::thread([s = s_] { watch(s); });
    }

    ~ChildProcess() override {
        // A program meant to outlive its starter keeps running; the watcher still reaps it
        // when it ends, so it leaves no zombie behind while the starter lives.
        if (outlive_) {
            watcher_.detach();
            return;
        }
        kill();
        const bool ended = wait(kStopWait);
        // A callback that drops the last handle runs on the watcher itself.
        if (!ended || watcher_.get_id() == std::this_thread::get_id()) {
            if (!ended) log::line("launch: a program did not end within " + std::to_string(kStopWait.count()) + "s");
            watcher_.detach();
        } else {
            watcher_.join();
        }
    }

    void kill() override {
        std::lock_guard lock(s_->mu);
        if (!s_->exit) detail::terminate(*s_->child);
    }

    bool wait(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(s_->mu);
        return s_->cv.wait_for(lock, timeout, [&] { return s_->done; });
    }

    bool exited() const override {
        std::lock_guard lock(s_->mu);
        return s_->done;
    }

    Status exitError() const override {
        std::lock_guard lock(s_->mu);
        if (!s_->exit) return {};
        if (!s_->exit->signal.empty()) return Error("signal: " + s_->exit->signal);
        if (s_->exit->code != 0) return Error("exit status " + std::to_string(s_->exit->code));
        return {};
    }

    std::string output() const override {
        std::lock_guard lock(s_->mu);
        return s_->output;
    }

    int64_t exitCode() const override {
        std::lock_guard lock(s_->mu);
        return s_->exit ? s_->exit->code : 0;
    }

    int64_t id() const override { return pid_; }

    void onExit(std::function<void()> fn) override {
        {
            std::lock_guard lock(s_->mu);
            if (!s_->done) {
                s_->onExit.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }

private:
    std::shared_ptr<Shared> s_;
    int64_t pid_ = 0;
    bool outlive_ = false;
    std::thread watcher_;
};

class SystemLauncher final : public ProcessLauncher {
public:
    Result<std::unique_ptr<Process>> start(const LaunchSpec& launchSpec) override {
        auto child = detail::spawn(launchSpec);
        if (!child) return child.error();
        return std::unique_ptr<Process>(
            std::make_unique<ChildProcess>(std::move(*child), launchSpec.parentEnd == ParentEnd::Outlive));
    }
};

}  // namespace

std::unique_ptr<ProcessLauncher> makeSystemLauncher() { return std::make_unique<SystemLauncher>(); }

}  // namespace zelk::launch
