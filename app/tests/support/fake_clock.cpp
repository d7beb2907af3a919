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
    _waits.push_back({d, due});
    while (_elapsed < due) co_await qCoro(&_moved, &CompletionRelay::completed);
    const auto it = std::find_if(_waits.begin(), _waits.end(), [&](const Wait& w) { return w.due == due && w.length == d; });
    if (it != _waits.end()) _waits.erase(it);
}

void SteppedClock::advance(std::chrono::milliseconds d) {
    _elapsed += d;
    emit _moved.completed();
}

std::vector<std::chrono::milliseconds> SteppedClock::pending() const {
    std::vector<std::chrono::milliseconds> out;
    for (const Wait& w : _waits) out.push_back(w.length);
    return out;
}

}  // namespace zelk::app::test
