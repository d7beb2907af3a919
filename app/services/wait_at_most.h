#pragma once
// Waiting for a task with a bound: the caller moves on after the limit while the task runs on
// to its end, its outcome dropped.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>

namespace zelk::app {

// Tells a waiting coroutine that a task it is not awaiting directly has finished.
class CompletionRelay : public QObject {
    Q_OBJECT
signals:
    void completed();
};

// The task's result when it finishes within `limit`; nullopt when it is still running then or
// ends with an exception.
template <class T>
QCoro::Task<std::optional<T>> waitAtMost(QCoro::Task<T> task, std::chrono::milliseconds limit) {
    auto relay = std::make_shared<CompletionRelay>();
    auto result = std::make_shared<std::optional<T>>();
    auto finished = std::make_shared<bool>(false);
    task.then(
        [relay, result, finished](T value) {
            *result = std::move(value);
            *finished = true;
            emit relay->completed();
        },
        [relay, finished](const std::exception&) {
            *finished = true;
            emit relay->completed();
        });
    if (!*finished) {
        auto waiter = qCoro(relay.get(), &CompletionRelay::completed, limit);
        co_await waiter;
    }
    co_return *result;
}

}  // namespace zelk::app
