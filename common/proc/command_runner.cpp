#include "common/proc/command_runner.h"

namespace zelk::proc {

std::string exitStatusText(int exitCode) { return "exit status " + std::to_string(exitCode); }

}  // namespace zelk::proc
