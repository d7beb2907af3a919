#include "app/tests/support/fake_clock.h"

#include <algorithm>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

namespace zelk::app::test {

FakeClock::FakeClock() : _start(QDateTime::currentDateTime()) {}

FakeClock::FakeClock(QDateTime start) : _start(std::move(start)) {}

QDateTime FakeClock::now() const { return _start.addMSecs(_elapsed.count()); }

std::chrono::steady_clock::time_point FakeClock::monotonicNow() const {
    return std::chrono::steady_clock::time_point(_elapsed);
}

QCoro::Task<> FakeClock::sleep(std::chrono::milliseconds d) {
    _sleeps.push_back(d);
    _elapsed += d;
    if (_onSleep) _onSleep(d);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

QDateTime SteppedClock::now() const { return _start.addMSecs(_elapsed.count()); }

std::chrono::steady_clock::time_point SteppedClock::monotonicNow() const {
    return std::chrono::steady_clock::time_point(_elapsed);
}

QCoro::Task<> SteppedClock::sleep(std::chrono::milliseconds d) {
    const std::chrono::milliseconds due = _elapsed + d;
    if (_elapsed >= due) co_return;
    // A relay of this wait's own, told once: a signal awaiter resumes through a queued call, so a
    // signal shared by every wait and sent again before that call ran would resume a wait twice.
    CompletionRelay ended;
    auto told = qCoro(&ended, &CompletionRelay::completed);
    _waits.push_back({d, due, &ended});
    co_await told;
}

void SteppedClock::advance(std::chrono::milliseconds d) {
    _elapsed += d;
    std::vector<CompletionRelay*> due;
    std::erase_if(_waits, [&](const Wait& w) {
        if (w.due > _elapsed) return false;
        due.push_back(w.ended);
        return true;
    });
    for (CompletionRelay* ended : due) emit ended->completed();
}

std::vector<std::chrono::milliseconds> SteppedClock::pending() const {
    std::vector<std::chrono::milliseconds> out;
    for (const Wait& w : _waits) out.push_back(w.length);
    return out;
}

}  // namespace zelk::app::test
