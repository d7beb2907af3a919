#pragma once
// CommandRunner for POSIX hosts: starts real programs (found on PATH when given a bare name)
// with posix_spawn, in a process group of their own so an overrun kills the whole group.

#include "common/proc/command_runner.h"

namespace zelk::proc {

class PosixCommandRunner final : public CommandRunner {
public:
    Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) override;
};

}  // namespace zelk::proc
