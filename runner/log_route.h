#pragma once
// Where zelk_vpn.exe's lines go: the app's and the runner's qDebug/qInfo/qWarning and the
// shared code's common/log lines all become lines of the one format (local clock, a blank, the
// message) and go to Qt's own output: standard error with a console, the debugger's output
// without one (Windows), as Qt's default handler chooses.

namespace zelk::runner {

// Installs the Qt message handler and the log route; runMain calls it first.
void routeLogLines();

}  // namespace zelk::runner
