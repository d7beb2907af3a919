/*
 * Records, under one mutex, the child processes and temporary folders a bench registers, so that
 * clean_up can kill and reap each child and delete each folder, whether it is called on the normal
 * path or from the handler that clean_up_on_signals installs.
 */
#include "engine/bench/leftovers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "common/base/posix/signal_thread.h"

namespace zelk::engine::bench {
namespace {

struct Kept {
    std::mutex mu;
    std::vector<pid_t> children;
    std::vector<std::filesystem::path> folders;
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: the signal thread may use it during exit
    return *k;
}

}  // namespace

void clean_up_on_signals() {
    zelk::posix::callOnSignals({SIGINT, SIGTERM, SIGHUP}, [](int sig) {
        clean_up();
        ::_exit(128 + sig);
    });
}

void keep_child(pid_t pid) {
    std::lock_guard lock(kept().mu);
    kept().children.push_back(pid);
}

void forget_child(pid_t pid) {
    std::lock_guard lock(kept().mu);
    std::erase(kept().children, pid);
}

void keep_folder(const std::filesystem::path& dir) {
    std::lock_guard lock(kept().mu);
    kept().folders.push_back(dir);
}

void clean_up() {
    std::lock_guard lock(kept().mu);
    for (pid_t pid : kept().children) {
        // One that has ended and was reaped already answers ECHILD here.
        if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
    // Emptied so that a second call finds nothing left to do.
    kept().children.clear();
    for (const auto& dir : kept().folders) {
        // The error_code form keeps a folder that is already gone, or cannot be removed, from
        // throwing out of clean_up.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    kept().folders.clear();
}

}  // namespace zelk::engine::bench
