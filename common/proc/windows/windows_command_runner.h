#pragma once
// CommandRunner for Windows: the tools taken by absolute path from System32 (never from the
// search path or the working folder) and started through the process launcher, hidden, with only
// the output pipe inherited and in a kill-on-close job of their own so an overrun takes its
// children with it; the output decoded from the OEM code page the console tools write in.

#include <memory>

#include "common/launch/process_launcher.h"
#include "common/proc/command_runner.h"

namespace zelk::proc {

class WindowsCommandRunner final : public CommandRunner {
public:
    explicit WindowsCommandRunner(std::shared_ptr<launch::ProcessLauncher> launcher = launch::makeSystemLauncher());

    // A bare tool name (netsh, route, powershell, ipconfig, pnputil, tasklist, taskkill, with or
    // without ".exe") runs from System32; a name with a path runs as given; anything else fails.
    Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<launch::ProcessLauncher> launcher_;
};

}  // namespace zelk::proc
