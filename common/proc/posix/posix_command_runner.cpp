#include "common/proc/posix/posix_command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace zelk::proc {
namespace {

using Clock = std::chrono::steady_clock;

// After the program has exited, a grandchild may still hold the pipe open; its output is read
// only this much longer.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<CommandOutput> PosixCommandRunner::run(std::string_view program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Error(std::string("pipe: ") + std::strerror(errno), kStartFailed);
    Fd readEnd{fds[0]};
    Fd writeEnd{fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    const std::string prog(program);
    std::vector<std::string> argvStore;
    argvStore.reserve(args.size() + 1);
    argvStore.push_back(prog);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const bool bare = prog.find('/') == std::string::npos;
    const int rc = bare ? posix_spawnp(&pid, prog.c_str(), &actions, &attr, argv.data(), environ)
                        : posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error("start " + prog + ": " + std::strerror(rc), kStartFailed);
    close(writeEnd.fd);
    writeEnd.fd = -1;

    CommandOutput result;
    const auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> exitedAt;
    bool eof = false;
    int status = 0;
    char buf[8192];
    while (true) {
        if (!exitedAt) {
            const pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) exitedAt = Clock::now();
        }
        if (exitedAt && (eof || Clock::now() - *exitedAt >= kDrainAfterExit)) break;
        const auto now = Clock::now();
        if (!exitedAt && now >= deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return Error(prog + " did not finish within " + std::to_string(timeout.count()) + "ms and was killed",
                         kTimedOut);
        }
        if (eof) {
            usleep(2000);
            continue;
        }
        pollfd p{readEnd.fd, POLLIN, 0};
        const int ready = poll(&p, 1, 20);
        if (ready > 0) {
            const ssize_t n = read(readEnd.fd, buf, sizeof buf);
            if (n > 0) {
                result.output.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                eof = true;
            }
        }
    }
    result.exitCode = exitCodeOf(status);
    return result;
}

}  // namespace zelk::proc
