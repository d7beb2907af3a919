#pragma once
// The runner's end of the tray channel for app tests: records every call the app sends and
// answers each method as the test scripted it (success with null unless told otherwise), and
// sends the runner's own calls ("onShow", ...) to the app.

#include <functional>
#include <memory>

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include "app/services/method_channel.h"

namespace zelk::app::test {

class FakeTrayRunner {
public:
    FakeTrayRunner();

    // The end the code under test uses.
    std::shared_ptr<MethodChannel> appEnd() const { return _appEnd; }

    // The answer to every later call of method.
    void answer(const QString& method, MethodResult result);
    // Runs for every call the app sends, before it is answered.
    std::function<void(const MethodCall&)> onCall;
    // While false the runner has no handler: the app's calls fail as unhandled.
    void setListening(bool listening);

    const QList<MethodCall>& calls() const { return _calls; }
    QStringList methods() const;

    // Sends a call to the app and spins the event loop until its answer arrives.
    MethodResult callApp(const QString& method, const QVariant& arguments = {});

private:
    std::shared_ptr<MethodChannel> _runnerEnd;
    std::shared_ptr<MethodChannel> _appEnd;
    QMap<QString, MethodResult> _answers;
    QList<MethodCall> _calls;
};

}  // namespace zelk::app::test
