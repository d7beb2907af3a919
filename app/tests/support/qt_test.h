#pragma once
// Running Qt coroutines from GoogleTest: one QCoreApplication for the test program, and helpers
// that spin its event loop.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

namespace zelk::app::test {

// The program's application object, made at first use.
QCoreApplication& qtApp();

namespace detail {

// QCoro::waitFor never leaves its loop when the task throws, so the exception is caught inside
// a coroutine of our own and thrown again outside the loop.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> out;
    try {
        out.value.emplace(co_await task);
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

struct VoidOutcome {
    std::exception_ptr error;
};
QCoro::Task<VoidOutcome> captureVoid(QCoro::Task<> task);

}  // namespace detail

// Runs the event loop until the task is done and gives its result (rethrows its exception).
template <class T>
T run(QCoro::Task<T> task) {
    qtApp();
    if constexpr (std::is_void_v<T>) {
        const detail::VoidOutcome out = QCoro::waitFor(detail::captureVoid(std::move(task)));
        if (out.error) std::rethrow_exception(out.error);
    } else {
        detail::Outcome<T> out = QCoro::waitFor(detail::capture(std::move(task)));
        if (out.error) std::rethrow_exception(out.error);
        return std::move(*out.value);
    }
}

// Spins the event loop until `done` holds or `limit` passes; gives whether it held.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Spins the event loop for d.
void spinFor(std::chrono::milliseconds d);

// A loopback port that nobody listens on (zelk::testing::freePort: never one the system hands out
// for a bind to port 0, as a core or a fake of the test may bind meanwhile).
unsigned short closedLoopbackPort();

}  // namespace zelk::app::test
