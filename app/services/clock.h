#pragma once
// The time source of the services: what "now" is and how a coroutine waits. Tests replace it to
// record the waits instead of sitting through them.

#include <chrono>

#include <QDateTime>
#include <QCoro/QCoroTask>

namespace zelk::app {

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    // A reading that only moves forward, for the time between two events (the wall clock may be
    // set back or forward in between).
    virtual std::chrono::steady_clock::time_point monotonicNow() const = 0;
    // Resumes the caller on the event loop once d has passed.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds d) = 0;

    // The wall clock and real timers.
    static Clock& system();
};

}  // namespace zelk::app
