#pragma once
// Clocks for tests. FakeClock: every wait is recorded and returns on the next turn of the event
// loop, and "now" moves forward by the waited time, so a sequence that would sit for seconds runs
// at once and its waits can be checked exactly. SteppedClock: a wait ends only when the test
// moves the clock past it, so the test decides what is due and what happens in between.

#include <chrono>
#include <functional>
#include <vector>

#include <QDateTime>

#include "app/services/clock.h"
#include "app/services/wait_at_most.h"

namespace zelk::app::test {

class FakeClock final : public Clock {
public:
    FakeClock();
    // Starts at the given time instead of the current one.
    explicit FakeClock(QDateTime start);

    QDateTime now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds d) override;

    const std::vector<std::chrono::milliseconds>& sleeps() const { return _sleeps; }
    // Called at the start of every wait, e.g. to change the world while a service waits.
    void onSleep(std::function<void(std::chrono::milliseconds)> hook) { _onSleep = std::move(hook); }
    std::chrono::milliseconds elapsed() const { return _elapsed; }

private:
    QDateTime _start;
    std::chrono::milliseconds _elapsed{0};
    std::vector<std::chrono::milliseconds> _sleeps;
    std::function<void(std::chrono::milliseconds)> _onSleep;
};

class SteppedClock final : public Clock {
public:
    QDateTime now() const override;
    std::chrono::steady_clock::time_point monotonicNow() const override;
    QCoro::Task<> sleep(std::chrono::milliseconds d) override;

    // Moves the time forward by d; every wait that is due by then ends (its coroutine resumes on
    // the next turn of the event loop).
    void advance(std::chrono::milliseconds d);
    // The lengths of the waits that have not ended, in the order they began.
    std::vector<std::chrono::milliseconds> pending() const;
    std::chrono::milliseconds elapsed() const { return _elapsed; }

private:
    struct Wait {
        std::chrono::milliseconds length;
        std::chrono::milliseconds due;
        CompletionRelay* ended;  // the waiting coroutine's, told when the wait is due
    };

    QDateTime _start = QDateTime::currentDateTime();
    std::chrono::milliseconds _elapsed{0};
    std::vector<Wait> _waits;
};

}  // namespace zelk::app::test
