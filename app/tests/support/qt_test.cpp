#include "app/tests/support/qt_test.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include "core/tests/support/core_process.h"

namespace zelk::app::test {

namespace detail {

QCoro::Task<VoidOutcome> captureVoid(QCoro::Task<> task) {
    VoidOutcome out;
    try {
        co_await task;
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace detail

QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "zelk_app_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
    return *QCoreApplication::instance();
}

namespace {

// Coroutines start running where they are called, often while a test is still building its
// arguments, so the application object must exist before the first test begins.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override { qtApp(); }
};

const ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    qtApp();
    if (done()) return true;
    const QDeadlineTimer deadline(limit);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || deadline.hasExpired()) loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

void spinFor(std::chrono::milliseconds d) {
    spinUntil([] { return false; }, d);
}

unsigned short closedLoopbackPort() { return zelk::testing::freePort(); }

}  // namespace zelk::app::test
