#include "common/proc/command_runner.h"

#include "common/launch/process_launcher.h"

namespace zelk::proc {

std::string exitStatusText(int exitCode) { return "exit status " + std::to_string(exitCode); }

Result<CommandOutput> runLaunched(launch::ProcessLauncher& launcher, const std::filesystem::path& path,
                                  std::string_view name, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
    launch::LaunchSpec launchSpec;
    launchSpec.program = path;
    launchSpec.args = args;
    launchSpec.output = launch::Output::Capture;
    // A tool that overruns takes what it started with it, and a child it left behind cannot
    // hold the output open once the tool is done.
    launchSpec.killTree = true;
    launchSpec.environment = kToolEnvironment;
    auto started = launcher.start(launchSpec);
    if (!started) return Error(started.error().message(), kStartFailed);
    const std::unique_ptr<launch::Process> process = std::move(*started);
    if (!process->wait(timeout)) {
        // Destroying the handle ends the tool's tree and waits a bounded time for it to be gone.
        return Error(std::string(name) + " did not finish within " + std::to_string(timeout.count()) + "ms and was killed",
                     kTimedOut);
    }
    CommandOutput result;
    result.exitCode = static_cast<int>(process->exitCode());
    result.output = process->output();
    return result;
}

}  // namespace zelk::proc
