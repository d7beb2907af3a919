#pragma once
// The seam through which the core and the engine run the operating system's command-line tools
// (netsh, route, PowerShell, ipconfig) and wait for what they print. On Windows it starts the
// real tools hidden, through the process launcher (common/launch); on Linux the simulated Windows
// host answers them in process (winsim::SimulatedCommandRunner), and the POSIX runner starts
// real programs through the same launcher for the tools and tests that need one.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/launch/process_launcher.h"

namespace zelk::proc {

// What a finished command left behind: its exit code and everything it wrote to standard
// output and standard error, merged in the order it was written.
struct CommandOutput {
    int exitCode = 0;
    std::string output;
};

// Error codes of a run that did not finish by itself.
inline constexpr int kStartFailed = 1;  // the program could not be started
inline constexpr int kTimedOut = 2;     // it overran its time limit and was killed

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs program with args (each passed as one argument) and waits for it. A program that
    // is still running after timeout is killed and the run fails with kTimedOut; a non-zero
    // exit code is a result, not an error.
    virtual Result<CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) = 0;
};

// The environment every host's tools start with: the system's own, so no PATH or PSModulePath
// entry of the user's decides what netsh, route, pnputil or PowerShell load (a module in the
// user's Documents would otherwise be loaded in place of Windows's own NetSecurity or
// NetAdapter, and run with administrator rights). The simulated host reads it too.
inline constexpr launch::Environment kToolEnvironment = launch::Environment::System;

// "exit status 1": how a non-zero exit code reads inside error messages.
std::string exitStatusText(int exitCode);

// What every host's runner shares: starts path through the launcher with its output captured and
// its tree tied to it, and waits for it as run() promises. name is the program as the caller gave
// it, for the messages.
Result<CommandOutput> runLaunched(launch::ProcessLauncher& launcher, const std::filesystem::path& path,
                                  std::string_view name, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

}  // namespace zelk::proc
