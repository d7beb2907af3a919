// The stand-ins on Linux: the program path from /proc, a lock file for the single instance,
// standard error for message boxes, and the usual termination signals as stop requests.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/base/posix/signal_thread.h"
#include "runner/platform.h"
#include "runner/run_mode.h"

namespace zelk::runner::platform {
namespace {

class FileLock final : public InstanceLock {
public:
    explicit FileLock(int fd) : _fd(fd) {}
    ~FileLock() override { ::close(_fd); }

private:
    int _fd;
};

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

void prepareProcess() {
    // Qt's X11 backing store with MIT-SHM asks the X server for a round trip (GetInputFocus)
    // before each paint that overlaps what it put last, so the server has stopped reading the
    // shared segment: the main thread sleeps on the reply, which Qt's X event thread wakes up
    // to read and hand over. The connect button's pulse repaints the same square up to ten
    // times a second, and each frame cost three to four wake-ups that way instead of one.
    // Without MIT-SHM the changed rectangle goes over the socket (some 200 KB per pulse frame)
    // and nothing waits. A value the user set is kept.
    ::setenv("QT_XCB_NO_MITSHM", "1", 0);
}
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

std::string instanceServerName(const std::filesystem::path& runtimeDir) { return (runtimeDir / "zelkvpn.sock").string(); }

void allowForegroundHandOver() {}

void showErrorBox(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", std::string(kMessageCaption).c_str(), text.c_str());
    std::fflush(stderr);
}

void installStopRequestHandler(std::function<void()> onStop) {
    zelk::posix::callOnSignals({SIGTERM, SIGINT, SIGHUP}, [onStop = std::move(onStop)](int) { onStop(); });
}

void setRoundedCorners(std::uintptr_t) {}

std::string trayMenuStyle() { return "Fusion"; }

std::unique_ptr<CoverWatch> watchCovered(std::uintptr_t, std::function<void(bool)>) { return nullptr; }

}  // namespace zelk::runner::platform
