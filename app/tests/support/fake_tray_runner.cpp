/*
 * Holds both ends of a tray method channel pair, keeping the runner end and handing the other to
 * the code under test. The runner end's handler records each call, runs onCall and answers from
 * the scripted map. callApp goes the other way, sending on the runner end and spinning the event
 * loop until the reply fills a shared slot.
 */
#include "app/tests/support/fake_tray_runner.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "app/services/tray_manager.h"
#include "app/tests/support/qt_test.h"

namespace zelk::app::test {

FakeTrayRunner::FakeTrayRunner() {
    auto [runnerEnd, appEnd] = MethodChannel::makePair(QString::fromLatin1(kTrayChannelName));
    _runnerEnd = std::move(runnerEnd);
    _appEnd = std::move(appEnd);
    setListening(true);
}

void FakeTrayRunner::answer(const QString& method, MethodResult result) { _answers.insert(method, std::move(result)); }

void FakeTrayRunner::setListening(bool listening) {
    if (!listening) {
        // An empty handler leaves the app's calls unhandled.
        _runnerEnd->setMethodCallHandler({});
        return;
    }
    _runnerEnd->setMethodCallHandler([this](const MethodCall& call) {
        _calls.append(call);
        if (onCall) onCall(call);
        // Methods with no scripted answer get success.
        return _answers.value(call.method, MethodResult::success());
    });
}

QStringList FakeTrayRunner::methods() const {
    QStringList names;
    for (const MethodCall& c : _calls) names << c.method;
    return names;
}

MethodResult FakeTrayRunner::callApp(const QString& method, const QVariant& arguments) {
    // Shared: an answer that comes after the test gave up must not write into a gone frame.
    auto result = std::make_shared<std::optional<MethodResult>>();
    _runnerEnd->send(method, arguments, [result](const MethodResult& r) { *result = r; });
    // spinUntil's default limit is ten seconds; after it the call throws instead of returning.
    if (!spinUntil([&] { return result->has_value(); })) throw std::runtime_error("no answer from the app");
    return **result;
}

}  // namespace zelk::app::test
