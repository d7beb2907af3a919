#pragma once
// Work the services start without waiting for it. A dropped QCoro::Task runs to its end and
// swallows what it throws, so every such start goes through here and the failure reaches the
// debug output as "<what>: <description>" (what ends in ": ").

#include <QCoro/QCoroTask>
#include <QString>

namespace zelk::app {

void startInBackground(QCoro::Task<> task, const QString& what);

}  // namespace zelk::app
