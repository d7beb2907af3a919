// Linux has no Windows PowerShell: "powershell" is whatever the search path finds first
// (a test's stand-in, or a wrapper that hands the command to the simulated Windows host).

#include "app/services/platform.h"

namespace zelk::app::platform {

ProgramCommand powerShell() { return {QStringLiteral("powershell"), {}}; }

void hideConsoleWindow(QProcess&) {}

}  // namespace zelk::app::platform
