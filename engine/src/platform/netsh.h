#pragma once
// Where the engine's netsh commands run: on Windows netsh.exe from System32, started hidden
// (CREATE_NO_WINDOW) in a kill-on-close job so an overrun is killed; on Linux the
// simulated Windows host that ZELK_WINSIM_STATE names, which logs every command line.

#include "common/proc/command_runner.h"

namespace zelk::engine::platform {

proc::CommandRunner& netsh_runner();

}  // namespace zelk::engine::platform
