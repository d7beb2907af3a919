#pragma once
// CommandRunner for POSIX hosts: starts real programs (found on PATH when given a bare name)
// through the process launcher, each leading a process group of its own so an overrun kills the
// whole group.

#include <memory>

#include "common/launch/process_launcher.h"
#include "common/proc/command_runner.h"

namespace zelk::proc {

class PosixCommandRunner final : public CommandRunner {
public:
    explicit PosixCommandRunner(std::shared_ptr<launch::ProcessLauncher> launcher = launch::makeSystemLauncher());

    Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) override;

private:
    std::shared_ptr<launch::ProcessLauncher> launcher_;
};

}  // namespace zelk::proc
