#include "app/tests/support/fake_clock.h"

#include <QCoro/QCoroTimer>

namespace zelk::app::test {

FakeClock::FakeClock() : _start(QDateTime::currentDateTime()) {}

FakeClock::FakeClock(QDateTime start) : _start(std::move(start)) {}

QDateTime FakeClock::now() const { return _start.addMSecs(_elapsed.count()); }

QCoro::Task<> FakeClock::sleep(std::chrono::milliseconds d) {
    _sleeps.push_back(d);
    _elapsed += d;
    if (_onSleep) _onSleep(d);
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

}  // namespace zelk::app::test
