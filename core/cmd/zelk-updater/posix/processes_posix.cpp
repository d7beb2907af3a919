// The application's programs on this host: a scan of /proc for processes whose executable (the
// /proc/<pid>/exe link) has the name and lies inside the application folder, and SIGKILL,
// standing in for the process snapshot, the image path and TerminateProcess.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "common/base/strings.h"
#include "platform.h"

namespace zelk::updater {
namespace {

std::string baseName(const std::string& path) {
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

// The executable's full path; nothing when it cannot be read (a kernel thread, or a process
// this user may not look into), so such a process is never taken for one of ours.
std::optional<std::string> executablePath(const std::string& procDir) {
    char target[4096];
    const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string path(target, static_cast<size_t>(n));
    if (endsWith(path, " (deleted)")) path.resize(path.size() - 10);
    return path;
}

// The folder as the kernel names executables: links resolved, with a trailing slash.
std::string folderPrefix(const std::filesystem::path& appDir) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::weakly_canonical(appDir, ec);
    if (ec) real = appDir.lexically_normal();
    std::string prefix = real.string();
    if (!endsWith(prefix, "/")) prefix += '/';
    return prefix;
}

std::vector<pid_t> processesNamed(std::string_view name, const std::filesystem::path& appDir) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const pid_t self = ::getpid();
    const std::string inside = folderPrefix(appDir);
    while (const dirent* entry = ::readdir(proc)) {
        int64_t pid = 0;
        if (!parseInt64(entry->d_name, pid) || pid <= 0 || pid == self) continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        const auto exe = executablePath(dir);
        if (!exe || !startsWith(*exe, inside) || !equalFoldAscii(baseName(*exe), name) || hasExited(dir)) continue;
        found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

class ProcScan final : public ProcessControl {
public:
    bool isProcessRunning(std::string_view name, const std::filesystem::path& appDir) override {
        return !processesNamed(name, appDir).empty();
    }

    Status killProcess(std::string_view name, const std::filesystem::path& appDir) override {
        const std::vector<pid_t> pids = processesNamed(name, appDir);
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
