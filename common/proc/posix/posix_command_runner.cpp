#include "common/proc/posix/posix_command_runner.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>

#include "common/base/strings.h"

namespace zelk::proc {
namespace {

// The program a bare name stands for, looked up the way execvp does: each PATH entry in turn
// (an empty one is the working folder), the first executable file wins; glibc's default list
// when PATH is unset.
std::optional<std::filesystem::path> onSearchPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (const std::string& dir : split(dirs, ":")) {
        const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / std::string(name);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

PosixCommandRunner::PosixCommandRunner(std::shared_ptr<launch::ProcessLauncher> launcher) : launcher_(std::move(launcher)) {}

Result<CommandOutput> PosixCommandRunner::run(std::string_view program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
    std::filesystem::path path{std::string(program)};
    if (program.find('/') == std::string_view::npos) {
        const auto found = onSearchPath(program);
        if (!found) return Error("start " + std::string(program) + ": not found on the search path", kStartFailed);
        path = *found;
    }
    return runLaunched(*launcher_, path, program, args, timeout);
}

}  // namespace zelk::proc
