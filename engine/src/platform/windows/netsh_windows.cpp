#include "common/proc/windows/windows_command_runner.h"
#include "engine/src/platform/netsh.h"

namespace zelk::engine::platform {

proc::CommandRunner& netsh_runner() {
    static proc::WindowsCommandRunner runner;
    return runner;
}

}  // namespace zelk::engine::platform
