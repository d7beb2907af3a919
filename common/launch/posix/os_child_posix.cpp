// Starting programs on Linux: fork and exec, not posix_spawn, because the child must ask for the
// parent-death signal (prctl) between the two, which posix_spawn cannot do. The signal follows
// the thread that forked, not the process, so every fork runs on one thread that lives as long
// as the process.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/launch/os_child.h"

namespace zelk::launch::detail {

struct OsChild {
    pid_t pid = -1;
    bool killTree = false;  // the child leads a process group of its own, ended as a whole
    bool outlive = false;   // never ended by the launcher
    int outFd = -1;         // read end of the output pipe when capturing
    int pidFd = -1;         // readable once the child has ended; -1 on kernels without pidfd_open
    bool reaped = false;
};

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The one thread that forks. It is never joined: it ends with the process.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner;
        return *s;
    }

    Result<OsChildPtr> run(std::function<Result<OsChildPtr>()> fn) {
        std::packaged_task<Result<OsChildPtr>()> task(std::move(fn));
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.push_back(std::move(task));
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        while (true) {
            std::packaged_task<Result<OsChildPtr>()> task;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::packaged_task<Result<OsChildPtr>()>> queue_;
};

// What the child reports through the error pipe when it cannot exec.
struct ChildFailure {
    int stage;  // 0: chdir, 1: exec
    int err;
};

// Only async-signal-safe calls from here to exec: the parent has other threads.
[[noreturn]] void childAfterFork(pid_t parent, const LaunchSpec& launchSpec, int devNull, int outW, int errW,
                                 const char* program, char* const* argv, char* const* envp, const char* workDir) {
    if (launchSpec.parentEnd != ParentEnd::Outlive) {
        ::prctl(PR_SET_PDEATHSIG, launchSpec.parentEnd == ParentEnd::AskToEnd ? SIGTERM : SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    // A session of its own: no controlling terminal, so neither the terminal's Ctrl+C nor its
    // hang-up reaches the program; the parent-death signal stays (it survives setsid and exec).
    // A program that outlives its starter must not take the terminal's hang-up either.
    if (launchSpec.ownProcessGroup || launchSpec.parentEnd == ParentEnd::Outlive) {
        ::setsid();
    } else if (launchSpec.killTree) {
        ::setpgid(0, 0);  // its own group, which kill(-pid) ends as a whole
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(devNull, 0);
    ::dup2(outW >= 0 ? outW : devNull, 1);
    ::dup2(outW >= 0 ? outW : devNull, 2);
    // Descriptors the core opened without close-on-exec must not reach the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ChildFailure f{0, 0};
    if (workDir != nullptr && ::chdir(workDir) != 0) {
        f = {0, errno};
    } else {
        ::execve(program, argv, envp);
        f = {1, errno};
    }
    (void)!::write(errW, &f, sizeof f);
    ::_exit(127);
}

Result<OsChildPtr> spawnHere(const LaunchSpec& launchSpec) {
    const std::string program = launchSpec.program.string();
    const std::string workDir = launchSpec.workDir.string();
    std::vector<std::string> store;
    store.push_back(program);
    store.insert(store.end(), launchSpec.args.begin(), launchSpec.args.end());
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> env = childEnvironment(launchSpec.environment);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return Error(std::string("open /dev/null: ") + std::strerror(errno));
    int errPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    auto closeAll = [&] {
        closeFd(devNull);
        closeFd(errPipe[0]);
        closeFd(errPipe[1]);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
    };
    if (::pipe2(errPipe, O_CLOEXEC) != 0 || (launchSpec.output == Output::Capture && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
        const int err = errno;
        closeAll();
        return Error(std::string("pipe: ") + std::strerror(err));
    }

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        closeAll();
        return Error(std::string("fork: ") + std::strerror(err));
    }
    if (pid == 0) {
        childAfterFork(parent, launchSpec, devNull, outPipe[1], errPipe[1], program.c_str(), argv.data(), envp.data(),
                       workDir.empty() ? nullptr : workDir.c_str());
    }

    closeFd(devNull);
    closeFd(errPipe[1]);
    closeFd(outPipe[1]);
    ChildFailure f{};
    ssize_t n;
    do {
        n = ::read(errPipe[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    closeFd(errPipe[0]);
    if (n == static_cast<ssize_t>(sizeof f)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        closeFd(outPipe[0]);
        if (f.stage == 0) return Error("chdir " + workDir + ": " + std::strerror(f.err));
        return Error("exec " + program + ": " + std::strerror(f.err));
    }

    OsChildPtr child(new OsChild);
    child->pid = pid;
    child->killTree = launchSpec.killTree;
    child->outlive = launchSpec.parentEnd == ParentEnd::Outlive;
    child->outFd = outPipe[0];
    child->pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return child;
}

}  // namespace

void OsChildDeleter::operator()(OsChild* c) const {
    if (c == nullptr) return;
    closeFd(c->outFd);
    closeFd(c->pidFd);
    if (!c->reaped && !c->outlive) {
        terminate(*c);
        int status = 0;
        ::waitpid(c->pid, &status, WNOHANG);
    }
    delete c;
}

Result<OsChildPtr> spawn(const LaunchSpec& launchSpec) {
    return Spawner::instance().run([&launchSpec] { return spawnHere(launchSpec); });
}

bool pump(OsChild& c, std::string& out, std::optional<std::chrono::milliseconds> limit) {
    pollfd fds[2];
    nfds_t n = 0;
    if (c.outFd >= 0) fds[n++] = {c.outFd, POLLIN, 0};
    // Once reaped the pidfd stays readable for good: from then on only the output is awaited.
    if (c.pidFd >= 0 && !c.reaped) fds[n++] = {c.pidFd, POLLIN, 0};
    if (n == 0) {
        // Without a pidfd (kernels before 5.3) and with no output to read, the end is awaited
        // in waitid; WNOWAIT leaves the child to reap(), so its id cannot be reused meanwhile.
        if (!c.reaped) {
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
        }
        return false;
    }
    const int timeout = limit ? static_cast<int>(limit->count()) : -1;
    if (::poll(fds, n, timeout) <= 0) return c.outFd >= 0;
    if (c.outFd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[65536];
        const ssize_t got = ::read(c.outFd, buf, sizeof buf);
        if (got > 0) {
            out.append(buf, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            closeFd(c.outFd);
        }
    }
    return c.outFd >= 0;
}

std::optional<OsExit> reap(OsChild& c) {
    int status = 0;
    const pid_t r = ::waitpid(c.pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    c.reaped = true;
    OsExit e;
    if (r < 0) {
        e.code = -1;  // reaped elsewhere (SIGCHLD ignored): the code is lost
    } else if (WIFSIGNALED(status)) {
        std::string name = ::sigdescr_np(WTERMSIG(status)) ? ::sigdescr_np(WTERMSIG(status)) : "unknown signal";
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        e.signal = name;
        e.code = 128 + WTERMSIG(status);
    } else {
        e.code = WEXITSTATUS(status);
    }
    return e;
}

void terminate(OsChild& c) {
    if (c.reaped) return;
    // The group is gone once its last member is; the leader is not reaped yet, so its id (and
    // the group's) cannot have been reused.
    if (c.killTree) ::kill(-c.pid, SIGKILL);
    ::kill(c.pid, SIGKILL);
}

int64_t processId(const OsChild& c) { return c.pid; }

}  // namespace zelk::launch::detail
