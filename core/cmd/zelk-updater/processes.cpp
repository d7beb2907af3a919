#include "processes.h"

#include <thread>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/launch/process_launcher.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

class SystemTimer final : public Timer {
public:
    Clock::time_point now() override { return Clock::now(); }
    void sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
};

bool anyRunning(const std::vector<std::string>& names, const std::filesystem::path& appDir, ProcessControl& processes) {
    for (const auto& name : names) {
        if (processes.isProcessRunning(name, appDir)) return true;
    }
    return false;
}

}  // namespace

Timer& systemTimer() {
    static SystemTimer timer;
    return timer;
}

std::vector<std::string> splitCSV(std::string_view text) {
    std::vector<std::string> names;
    for (const std::string& item : split(text, ",")) {
        const std::string_view name = trimSpace(item);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

void killProcesses(const std::vector<std::string>& names, const std::filesystem::path& appDir, ProcessControl& processes) {
    for (const auto& name : names) {
        if (name.empty()) continue;
        if (auto st = processes.killProcess(name, appDir); st) {
            logf("taskkill " + name + " ok");
        } else {
            logf("taskkill " + name + " failed: " + st.error().message());
        }
    }
}

Status waitForProcesses(const std::vector<std::string>& names, const std::filesystem::path& appDir,
                        std::chrono::seconds timeout, ProcessControl& processes, Timer& timer) {
    if (names.empty()) return {};
    const Clock::time_point start = timer.now();
    Clock::time_point deadline = start + timeout;
    bool forceClosed = false;
    while (true) {
        if (!anyRunning(names, appDir, processes)) return {};
        const Clock::time_point now = timer.now();
        if (!forceClosed && now - start > kGracePeriod) {
            logf("grace elapsed waiting for processes; attempting force close");
        } else if (now >= deadline) {
            if (forceClosed) return Error("timeout waiting for processes");
            logf("timeout waiting for processes; attempting force close");
        } else {
            timer.sleep(kPollInterval);
            continue;
        }
        killProcesses(names, appDir, processes);
        deadline = timer.now() + kGracePeriod;
        forceClosed = true;
    }
}

Status launchProgram(const std::filesystem::path& program, const std::filesystem::path& workingDir) {
    launch::LaunchSpec launchSpec;
    launchSpec.program = program;
    launchSpec.workDir = workingDir;
    launchSpec.parentEnd = launch::ParentEnd::Outlive;
    launchSpec.environment = launch::Environment::Inherit;  // the desktop program, started as the user started it
    const auto started = launch::makeSystemLauncher()->start(launchSpec);
    if (started) return {};
    // The launcher names the failed step "exec"; the updater's log has always said "start".
    std::string cause = started.error().message();
    if (startsWith(cause, "exec " + fs::pathText(program) + ": ")) cause = cause.substr(5);
    return Error("start " + cause, started.error().code());
}

}  // namespace zelk::updater
