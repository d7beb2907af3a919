// The application's programs on this host: a scan of /proc by executable file name and
// SIGKILL, standing in for tasklist and taskkill.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/base/strings.h"
#include "platform.h"

namespace zelk::updater {
namespace {

std::string baseName(std::string path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A zombie has exited already; only its parent has not collected it yet.
bool hasExited(const std::string& procDir) {
    std::ifstream stat(procDir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return true;
    const char state = text[close + 2];
    return state == 'Z' || state == 'X';
}

// The executable's file name: from the exe link, else (another user's process) from argv[0].
std::string executableName(const std::string& procDir) {
    char target[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string path(target, static_cast<size_t>(n));
        if (endsWith(path, " (deleted)")) path.resize(path.size() - 10);
        return baseName(path);
    }
    std::ifstream cmdline(procDir + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return baseName(argv0);
}

std::vector<pid_t> processesNamed(std::string_view name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        int64_t pid = 0;
        if (!parseInt64(entry->d_name, pid) || pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        if (!equalFoldAscii(executableName(dir), name) || hasExited(dir)) continue;
        found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

class ProcScan final : public ProcessControl {
public:
    bool isProcessRunning(std::string_view name) override { return !processesNamed(name).empty(); }

    Status killProcess(std::string_view name) override {
        const std::vector<pid_t> pids = processesNamed(name);
        if (pids.empty()) return Error("no running process named " + std::string(name));
        int killed = 0;
        int lastErr = 0;
        for (pid_t pid : pids) {
            if (::kill(pid, SIGKILL) == 0) {
                ++killed;
            } else {
                lastErr = errno;
            }
        }
        if (killed == 0) return Error("kill " + std::string(name) + ": " + std::strerror(lastErr), lastErr);
        return {};
    }
};

}  // namespace

std::unique_ptr<ProcessControl> systemProcessControl() { return std::make_unique<ProcScan>(); }

}  // namespace zelk::updater
