// This machine's stand-ins: the program path from /proc, a lock file for the single instance,
// standard error for message boxes, and the usual termination signals as stop requests.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "runner/platform.h"
#include "runner/run_mode.h"

namespace zelk::runner::platform {
namespace {

class FileLock final : public InstanceLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); }

private:
    int fd_;
};

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::optional<std::string> modulePath() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::vector<std::string> commandLineArgumentsUtf8(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

void prepareProcess() {}
void finishProcess() {}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& runtimeDir, Outcome& outcome) {
    // Close-on-exec: a core that outlives the runner must not keep the instance locked.
    const std::filesystem::path file = runtimeDir / "zelkvpn.lock";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        outcome = Outcome::unavailable;
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        outcome = errno == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
        ::close(fd);
        return nullptr;
    }
    outcome = Outcome::acquired;
    return std::make_unique<FileLock>(fd);
}

std::string instanceServerName(const std::filesystem::path& runtimeDir) {
    return (runtimeDir / "zelkvpn.sock").string();
}

void allowForegroundHandOver() {}

void showErrorBox(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", std::string(kMessageCaption).c_str(), text.c_str());
    std::fflush(stderr);
}

// The handler only writes a byte; a thread of its own turns it into the call.
void installStopRequestHandler(std::function<void()> onStop) {
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) return;
    std::thread([onStop = std::move(onStop)] {
        char byte = 0;
        while (true) {
            const ssize_t n = ::read(stopPipe[0], &byte, 1);
            if (n == 1) {
                onStop();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

void setRoundedCorners(std::uintptr_t) {}

}  // namespace zelk::runner::platform
