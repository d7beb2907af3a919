#include "app/services/clock.h"

#include <QCoro/QCoroTimer>

namespace zelk::app {
namespace {

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    std::chrono::steady_clock::time_point monotonicNow() const override { return std::chrono::steady_clock::now(); }
    QCoro::Task<> sleep(std::chrono::milliseconds d) override { co_await QCoro::sleepFor(d); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace zelk::app
