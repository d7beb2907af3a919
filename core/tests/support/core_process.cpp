/*
 * Runs the built core program as a child process in a throwaway home and watches it from the test.
 * CoreHome makes a folder tree under the temporary directory that is distinct for each home and
 * removes it on destruction. environmentFor copies this process's environment with APPDATA,
 * XDG_DATA_HOME and PROGRAMDATA pointed into that tree. CoreProcess starts the program with
 * posix_spawn as the current user, or by fork and exec when the uid must change first, and sends
 * its standard error to a log in the home that waitListening and waitLogged poll. waitExit reaps
 * the child and keeps its status, after which stop and kill do nothing.
 */
#include "core/tests/support/core_process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/fs/files.h"
#include "common/test_support/eventually.h"

extern char** environ;

namespace zelk::testing {
namespace {

std::filesystem::path binDir() {
    const char* bin = std::getenv("ZELK_BIN_DIR");
    // Throwing rather than returning an empty path makes a run without ZELK_BIN_DIR fail at the
    // first start.
    if (bin == nullptr || *bin == '\0') throw std::runtime_error("ZELK_BIN_DIR is not set");
    return bin;
}

std::vector<std::string> environmentFor(const CoreHome& home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // rfind(prefix, 0) matches only at position 0, so this is a prefix test. Inherited values
        // of the three variables are dropped so the child never sees two of them; PROGRAMDATA is
        // added back only when the home has not unset it.
        if (entry.rfind("APPDATA=", 0) == 0 || entry.rfind("XDG_DATA_HOME=", 0) == 0 ||
            entry.rfind("PROGRAMDATA=", 0) == 0) {
            continue;
        }
        env.push_back(entry);
    }
    env.push_back("APPDATA=" + (home.root() / "appdata").string());
    env.push_back("XDG_DATA_HOME=" + home.keyHome().string());
    if (!home.programDataUnset()) env.push_back("PROGRAMDATA=" + (home.root() / "programdata").string());
    return env;
}

// Starts the home's core with its standard error on err (closed here) and its identity changed in
// the child before the exec: wholly user's, its groups dropped, or (elevated) user's as its real
// uid only, with root as its effective and saved uid, as the elevated half of user's token.
pid_t forkCore(const CoreHome& home, int err, uid_t user, bool elevated) {
    const std::string program = (home.programFolder() / "zelkvpn-core.exe").string();
    const std::vector<std::string> env = environmentFor(home);
    std::vector<char*> envp;
    // The child gets a copy of this frame's memory, so these pointers into env and program stay
    // valid up to execve.
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        const int in = ::open("/dev/null", O_RDWR);
        // Exit code 126 marks a failed descriptor or identity setup and 127 a failed exec, so a
        // test reading waitExit can see which step failed.
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(in, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        // Groups are dropped and the gid set before the uid, because once the uid is no longer
        // root the process may not change them. The elevated path keeps groups and gid and sets
        // only the real uid to user.
        const bool changed = elevated ? ::setresuid(user, 0, 0) == 0
                                      : ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                                            ::setresuid(user, user, user) == 0;
        if (!changed) ::_exit(126);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(err);
    if (pid < 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

}  // namespace

CoreHome::CoreHome() {
    // The counter keeps homes within one process apart and the pid keeps processes apart; only the
    // app.json folder is created, and dataDir() is not.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("zelk-core-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(defaultDataDir());
}

CoreHome::~CoreHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void CoreHome::writeAppJson(const json::Json& extra) const {
    json::Json cfg = json::Json::object();
    cfg["HTTPListen"] = "127.0.0.1:0";
    cfg["DataDir"] = dataDir().string();
    // Members of extra are copied over the defaults, so extra can also replace HTTPListen or
    // DataDir.
    for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
    if (auto st = fs::writeFileAtomic(defaultDataDir() / "app.json", json::dumpFile(cfg), 0644); !st) {
        throw std::runtime_error(st.error().message());
    }
}

// Named by this test process's effective uid, not by the uid a core was started as.
std::filesystem::path CoreHome::coreDir() const { return protectedDir() / "users" / std::to_string(::geteuid()); }

std::filesystem::path CoreHome::programFolder() const { return programFolder_.empty() ? binDir() : programFolder_; }

// Gives this process the same XDG_DATA_HOME value environmentFor gives cores.
void CoreHome::actAsSameUser() const { ::setenv("XDG_DATA_HOME", keyHome().c_str(), 1); }

CoreProcess::CoreProcess(const CoreHome& home) {
    static std::atomic<int> counter{0};
    // Each constructor has its own counter and file prefix, so logs of several cores in one home
    // don't overwrite each other.
    stderrPath_ = home.root() / ("core-stderr-" + std::to_string(counter++) + ".log");
    const std::string program = (home.programFolder() / "zelkvpn-core.exe").string();
    const std::vector<std::string> env = environmentFor(home);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Input and output go to /dev/null; standard error is created fresh, mode 0600, for
    // waitListening to read.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Throwing from the constructor means the destructor never runs, so stop() is not tried for a
    // process that never started.
    if (rc != 0) throw std::runtime_error("cannot start " + program);
}

CoreProcess::CoreProcess(const CoreHome& home, uid_t user) {
    static std::atomic<int> counter{0};
    stderrPath_ = home.root() / ("core-other-stderr-" + std::to_string(counter++) + ".log");
    // O_CLOEXEC keeps this descriptor out of the exec'd core; the child's dup2 onto 2 makes a copy
    // without the flag.
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot create " + stderrPath_.string());
    // Everything under the home, the stderr log included, is given to user, then the root itself;
    // lchown changes links themselves, not their targets.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
        if (::lchown(entry.path().c_str(), user, user) != 0)
            throw std::runtime_error("cannot hand over " + entry.path().string());
    }
    if (::lchown(home.root().c_str(), user, user) != 0) throw std::runtime_error("cannot hand over " + home.root().string());
    pid_ = forkCore(home, err, user, false);
}

CoreProcess::CoreProcess(const CoreHome& home, ElevatedFor elevated) {
    static std::atomic<int> counter{0};
    stderrPath_ = home.root() / ("core-elevated-stderr-" + std::to_string(counter++) + ".log");
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) throw std::runtime_error("cannot create " + stderrPath_.string());
    // No ownership change here: the home stays owned by the test process's user.
    pid_ = forkCore(home, err, elevated.user, true);
}

CoreProcess::~CoreProcess() { stop(); }

std::string CoreProcess::stderrText() const {
    auto text = fs::readFile(stderrPath_);
    return text ? *text : std::string();
}

// Polls waitpid with WNOHANG every 10 ms up to the limit, and a limit of zero makes one check. A
// death by signal maps to 128 plus its number, so SIGKILL (9) gives 137. Once status_ is set,
// later calls return it at once, since the pid has been reaped and must not be waited on again.
std::optional<int> CoreProcess::waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::optional<uint16_t> CoreProcess::waitListening(std::chrono::milliseconds limit) {
    // The whole log is reread each round and the port is taken from the first match.
    static const std::regex listening(R"(api: listening on http://127\.0\.0\.1:(\d+)/)");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        const std::string text = stderrText();
        if (std::regex_search(text, m, listening)) return static_cast<uint16_t>(std::stoi(m[1]));
        // A zero limit makes this a single check, so an exited core ends the wait at once instead
        // of at the deadline.
        if (waitExit(std::chrono::milliseconds(0))) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void CoreProcess::kill() {
    // pid_ <= 0 covers a process that never started, and status_ one already reaped, so the
    // destructor after kill() sends nothing.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(30));
}

void CoreProcess::stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    // Five seconds after SIGTERM, then SIGKILL and five more; if both pass, status_ stays unset.
    if (!waitExit(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        waitExit(std::chrono::seconds(5));
    }
}

long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matching "key:" keeps one key from matching a longer one. stol skips the leading blanks
        // and stops at the " kB" unit, so "VmRSS:     1234 kB" gives 1234.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

uint16_t freePort() {
    // Below the range the system picks ports from for a bind to port 0 (ip_local_port_range), so a
    // core listening on port 0 never lands on a port a test has chosen and not bound yet; and
    // never the same port twice in one process.
    static std::mutex mu;
    static std::set<uint16_t> given;
    static std::mt19937 rng{std::random_device{}()};
    unsigned low = 32768;
    // If the file cannot be read, low stays 32768; top is one below it, so ports come from 1024 to
    // 32767.
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const unsigned top = std::min(low, 65536u) - 1;
    // The mutex guards given and rng when several threads ask for ports.
    std::lock_guard lock(mu);
    boost::asio::io_context io;
    for (int attempt = 0; top > 2048 && attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(std::uniform_int_distribution<unsigned>(1024, top)(rng));
        if (given.count(port) != 0) continue;
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(io);
        a.open(boost::asio::ip::tcp::v4(), ec);
        if (!ec) a.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) continue;
        given.insert(port);
        return port;
    }
    // After 1000 failed tries, the system picks a port by a bind to port 0.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

bool waitLogged(const CoreProcess& core, const std::string& text, size_t times) {
    return test::eventually([&] {
        const std::string err = core.stderrText();
        size_t n = 0;
        // Searching again from at + 1 counts overlapping matches too, so "aa" is found twice in
        // "aaa"; the whole log is reread on every check test::eventually makes.
        for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
        return n >= times;
    });
}

}  // namespace zelk::testing
