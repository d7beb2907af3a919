#pragma once
// The Windows tools the simulated host answers: netsh, route, ipconfig, pnputil and
// powershell -Command. Each takes its arguments as the tool itself would receive them.

#include <string>
#include <string_view>
#include <vector>

#include "common/proc/command_runner.h"
#include "winsim/model.h"
#include "winsim/sim_state.h"

namespace zelk::winsim {

// "netsh", "route", "powershell", ... for any spelling of a known tool (path, ".exe", case);
// "" for anything else.
std::string toolName(std::string_view program);

// The shape of a command, for the fault table and the log: the tool followed by the words that
// select what it does ("netsh interface ipv4 set address", "route add", "powershell Get-NetAdapter").
std::string shapeOf(const std::string& tool, const std::vector<std::string>& args);

// Runs the command against the host. Anything not recognised fails with exit code 1 and one
// line saying so. modulePath: the PSModulePath folders a PowerShell runs with (ps/modules.h).
proc::CommandOutput runTool(HostState& host, SimState& sim, const std::string& tool, const std::vector<std::string>& args,
                            const std::vector<std::string>& modulePath = {});

// The script of a powershell command line (after -Command), or nothing when the options are
// not ones the system uses.
std::optional<std::string> powershellScript(const std::vector<std::string>& args, std::string& error);

}  // namespace zelk::winsim
