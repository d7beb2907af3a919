#pragma once
// CommandRunner for Windows: CreateProcessW with no console window, the tools taken by absolute
// path from System32 (never from the search path or the working folder), only the output pipe
// inherited, the child in a kill-on-close job so an overrun takes its children with it, and the
// output decoded from the OEM code page the console tools write in.

#include "common/proc/command_runner.h"

namespace zelk::proc {

class WindowsCommandRunner final : public CommandRunner {
public:
    // A bare tool name (netsh, route, powershell, ipconfig, pnputil, tasklist, taskkill, with or
    // without ".exe") runs from System32; a name with a path runs as given; anything else fails.
    Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) override;
};

}  // namespace zelk::proc
