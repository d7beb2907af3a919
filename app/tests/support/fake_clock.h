#pragma once
// A clock for tests: every wait is recorded and returns on the next turn of the event loop, and
// "now" moves forward by the waited time, so a sequence that would sit for seconds runs at once
// and its waits can be checked exactly.

#include <chrono>
#include <functional>
#include <vector>

#include <QDateTime>

#include "app/services/clock.h"

namespace zelk::app::test {

class FakeClock final : public Clock {
public:
    FakeClock();
    // Starts at the given time instead of the current one.
    explicit FakeClock(QDateTime start);

    QDateTime now() const override;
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

}  // namespace zelk::app::test
