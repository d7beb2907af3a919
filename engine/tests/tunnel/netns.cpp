/*
 * Creates the tunnel tests' network namespaces and runs commands in them. enter_private_namespace
 * moves the caller into a new namespace. FarNamespace makes a second one from a short-lived thread
 * and keeps it alive only through an open descriptor. Outside commands reach that namespace as
 * /proc/<pid>/fd/<fd>, and in-process code joins it with setns on a fresh thread.
 */
#include "engine/tests/tunnel/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelk::engine::testing {
namespace {

// Open and write failures are not checked, and the value is written with no trailing newline.
void write_file(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
}

// IPv6 off for every interface of the calling thread's namespace, present and to come.
void ipv6_off() {
    write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
    write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
}

}  // namespace

// posix_spawnp searches PATH for argv[0]. The result is -1 when spawning fails or when the child
// did not exit normally, for example when a signal killed it.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> enter_private_namespace() {
    if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    if (unshare(CLONE_NEWNET) != 0) return std::string("cannot make a network namespace: ") + std::strerror(errno);
    // Runs after unshare so the sysctl writes land in the new namespace, not the one left behind.
    ipv6_off();
    if (run({"ip", "link", "set", "lo", "up"}) != 0) return "cannot bring loopback up (is iproute2 installed?)";
    return std::nullopt;
}

FarNamespace::FarNamespace() {
    // A thread leaves for a new namespace and opens it: the descriptor keeps it alive.
    std::thread([this] {
        // If unshare fails, fd_ stays -1 and the check after join throws. The constructing thread
        // never changes namespace.
        if (unshare(CLONE_NEWNET) != 0) return;
        ipv6_off();
        fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (fd_ < 0) throw std::runtime_error("cannot make the far end's namespace");
    const std::string self = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
    auto must = [](int rc, const char* what) {
        if (rc != 0) throw std::runtime_error(std::string("namespace set-up failed: ") + what);
    };
    // These three commands run in the caller's namespace. The veth is made here, and its peer zt1
    // is moved into the far namespace by descriptor path. A /30 leaves exactly two hosts, .1 and
    // .2, one for each end.
    must(testing::run({"ip", "link", "add", "zt0", "type", "veth", "peer", "name", "zt1", "netns", self}), "veth");
    must(testing::run({"ip", "addr", "add", std::string(kEngineVeth) + "/30", "dev", "zt0"}), "address");
    must(testing::run({"ip", "link", "set", "zt0", "up"}), "link up");
    // From here the member run wraps each command in nsenter, so loopback and zt1 are set up in
    // the far namespace.
    must(run({"ip", "link", "set", "lo", "up"}), "far loopback");
    must(run({"ip", "addr", "add", std::string(kFarVeth) + "/30", "dev", "zt1"}), "far address");
    must(run({"ip", "link", "set", "zt1", "up"}), "far link up");
}

FarNamespace::~FarNamespace() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> FarNamespace::enter() const {
    return {"nsenter", "--net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_), "--"};
}

// setns moves only the calling thread, so fn gets a new thread of its own. Joining keeps fn and
// its captures valid for the whole call. An exception from setns or fn is carried back and
// rethrown on the caller's thread.
void FarNamespace::inside(const std::function<void()>& fn) const {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            if (setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
            fn();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

int FarNamespace::run(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = enter();
    full.insert(full.end(), argv.begin(), argv.end());
    return testing::run(full);
}

}  // namespace zelk::engine::testing
