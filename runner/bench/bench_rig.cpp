/*
 * Builds a throwaway copy of the installed programs for benchmark runs and starts and ends the
 * processes inside it. Rig copies the binaries into a temporary folder named by process id, writes
 * the core's app.json with free loopback ports, derives the children's environment from the
 * parent's, optionally starts cloudsim, then runs the core once to import a server and writes
 * preferences that choose it. Child spawns a program with stdout and stderr joined on one pipe,
 * gathers that output for waitFor and ends it with a signal. Both record what they start in one
 * shared registry, so the signal handler installed by the first Rig can end everything, and a
 * Rig's destructor does the same on a normal exit.
 */
#include "runner/bench/bench_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "common/base/posix/signal_thread.h"

// The parent's environment, which Rig's constructor copies into the children's.
extern char** environ;

namespace zelk::runner::bench {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Imported once through the core's /api/import; the id in the answer goes into preferences.ini.
const char kLink[] =
    "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality"
    "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#Bench";

// What a bench ended by Ctrl+C or a kill must not leave behind: the programs it started and
// the rig's folder. Read by the signal thread.
struct Started {
    // Guards both containers; taken by Child, Rig and the signal handler.
    std::mutex mu;
    // Added right after a successful spawn and removed in Child::end before the signal, so the
    // handler never waits on a pid that end already reaped.
    std::set<pid_t> children;
    // Rigs whose folders the handler clears.
    std::vector<const Rig*> rigs;
};

Started& started() {
    static Started* s = new Started;  // never destroyed: the signal thread may use it during exit
    return *s;
}

// call_once keeps it to one handler however many Rigs are built. The handler uses _exit, skipping
// destructors, with 128 plus the signal: SIGINT (2) gives 130.
void cleanUpOnSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        zelk::posix::callOnSignals({SIGINT, SIGTERM, SIGHUP}, [](int sig) {
            std::lock_guard lock(started().mu);
            // The runner ends the core it started, in order; then anything left in the folder.
            for (const pid_t pid : started().children) ::kill(pid, SIGTERM);
            // Waits for each child to exit, so the folder scan that follows sees only leftovers.
            for (const pid_t pid : started().children) ::waitpid(pid, nullptr, 0);
            for (const Rig* rig : started().rigs) rig->endLeftovers(true);
            ::_exit(128 + sig);
        });
    });
}

// Binding to port 0 lets the kernel pick a port, which getsockname reads back before the socket
// closes. Returns 0 if bind or getsockname fails.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// A connected descriptor, or -1 when nothing accepts on that port.
int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Retries the connection every 20 ms until kStepLimit has passed.
bool waitListening(uint16_t port) {
    const auto start = Clock::now();
    while (Clock::now() - start < kStepLimit) {
        const int fd = connectLoopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// One request to the core's local API; the whole answer as received.
std::string httpPost(uint16_t port, const std::string& path, const std::string& body) {
    // An empty answer means the connection failed.
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    // Connection: close makes the core close its end after answering, which is what ends the read
    // loop below at EOF.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

// Overwriting lets a folder left by an earlier run with the same process id be reused.
void copyExecutable(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to.parent_path());
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
}

}  // namespace

Child::Child(const stdfs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const stdfs::path& workDir) {
    int fds[2];
    // O_CLOEXEC closes both ends in the child on exec; dup2 onto 1 and 2 clears that flag on those
    // copies only.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    std::vector<std::string> argStore{program.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Set before the spawn, so waitFor reports seconds since the program was started.
    _started = Clock::now();
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent keeps only the read end; with its write end closed, read returns 0 once the child
    // and its descendants have closed theirs.
    _fd = fds[0];
    if (rc != 0) pid = -1;
    if (pid > 0) {
        std::lock_guard lock(started().mu);
        started().children.insert(pid);
    }
}

// end does nothing when the child has already been ended.
Child::~Child() {
    end(SIGKILL);
    if (_fd >= 0) ::close(_fd);
}

// Searches the accumulated output from offset from, so passing the current output size skips
// earlier matches. Gives up when no output comes for kStepLimit or at EOF.
std::optional<double> Child::waitFor(const std::string& line, size_t from) {
    while (true) {
        if (output.find(line, from) != std::string::npos)
            return std::chrono::duration<double>(Clock::now() - _started).count();
        if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit))) return std::nullopt;
    }
}

// Takes whatever output is already waiting, never blocking.
void Child::drain() {
    while (readSome(0ms)) {
    }
}

// After the signal, output keeps being read until 100 ms pass without any, so the last lines are
// kept. Returns the raw waitpid status, or -1 when there is no child.
int Child::end(int sig) {
    if (pid <= 0) return -1;
    {
        std::lock_guard lock(started().mu);
        started().children.erase(pid);
    }
    ::kill(pid, sig);
    while (readSome(100ms)) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return status;
}

// False on timeout, poll error, EOF or read error; a zero limit only checks.
bool Child::readSome(std::chrono::milliseconds limit) {
    pollfd pfd{_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(_fd, buf, sizeof buf);
    if (n <= 0) return false;
    output.append(buf, static_cast<size_t>(n));
    return true;
}

Rig::Rig(const stdfs::path& bin) {
    // Installed before anything is started, so an interrupt during setup is handled.
    cleanUpOnSignals();
    {
        std::lock_guard lock(started().mu);
        started().rigs.push_back(this);
    }
    // For example /tmp/zelk-runner-bench-4242 for process 4242.
    _work = stdfs::temp_directory_path() / ("zelk-runner-bench-" + std::to_string(::getpid()));
    _folder = _work / "ZelkVPN";
    const stdfs::path appData = _work / "appdata";
    const stdfs::path dataDir = _work / "data";
    const stdfs::path runtime = _work / "runtime";
    for (const char* program : {"zelk_vpn.exe", "zelk_engine.dll", "zelkvpn-core.exe"})
        copyExecutable(bin / program, _folder / program);
    for (const char* program : {"xray.exe", "tun2socks.exe"})
        copyExecutable(bin / "bin" / program, _folder / "bin" / program);
    stdfs::create_directories(appData / "ZelkVPN");
    stdfs::create_directories(runtime);
    // Owner-only access for the directory given as XDG_RUNTIME_DIR.
    stdfs::permissions(runtime, stdfs::perms::owner_all, stdfs::perm_options::replace);
    // A second free port goes to LocalSocksPort below.
    const uint16_t corePort = freePort();
    {
        std::ofstream app(appData / "ZelkVPN" / "app.json");
        app << "{\"HTTPListen\":\"127.0.0.1:" << corePort << "\",\"DataDir\":\"" << dataDir.string()
            << "\",\"LocalSocksPort\":" << freePort() << "}";
    }

    bool hasDisplay = false;
    // Entries the rig sets itself are dropped from the inherited environment. SSL_CERT_FILE and
    // ZELK_TEST_CLOUD_URL are therefore unset whenever cloudsim is not started.
    const auto setHere = [](const std::string& entry) {
        for (const char* name : {"XDG_RUNTIME_DIR=", "QT_QPA_PLATFORM=", "APPDATA=", "XDG_DATA_HOME=", "SSL_CERT_FILE=",
                                 "ZELK_TEST_CORE_URL=", "ZELK_TEST_CLOUD_URL=", "ZELK_TEST_HEADLESS_TRAY="}) {
            if (entry.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (setHere(entry)) continue;
        // Only a DISPLAY with a value counts, since "DISPLAY=" alone is 8 characters.
        if (entry.rfind("DISPLAY=", 0) == 0 && entry.size() > 8) hasDisplay = true;
        _env.push_back(entry);
    }
    _env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    _env.push_back("APPDATA=" + appData.string());
    _env.push_back("XDG_DATA_HOME=" + (_work / "keys").string());
    _env.push_back("ZELK_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(corePort));
    if (!hasDisplay) _env.push_back("QT_QPA_PLATFORM=offscreen");
    // The tray menu's choices reach the app only once its icon is up, which the offscreen
    // platform cannot show.
    _env.push_back("ZELK_TEST_HEADLESS_TRAY=1");

    // The maker's services, trusted through the build tree's development CA.
    const stdfs::path ca = bin.parent_path() / "dev-tls" / "ca.pem";
    if (stdfs::exists(bin / "cloudsim") && stdfs::exists(ca)) {
        _cloud.emplace(bin / "cloudsim", std::vector<std::string>{"--port", "0"}, _env, _work);
        const std::string marker = "listening on https://localhost:";
        if (_cloud->waitFor(marker)) {
            const size_t at = _cloud->output.find(marker) + marker.size();
            _env.push_back("SSL_CERT_FILE=" + ca.string());
            _env.push_back("ZELK_TEST_CLOUD_URL=https://localhost:" +
                           _cloud->output.substr(at, _cloud->output.find_first_not_of("0123456789", at) - at));
        }
    }

    // The server the runs connect to: imported by the core once, chosen in the preferences.
    std::string id;
    // The core runs from the copied folder with the rig's environment. On failure its output is
    // printed and the process exits.
    Child core(_folder / "zelkvpn-core.exe", {}, _env, _folder);
    if (!waitListening(corePort)) {
        std::fprintf(stderr, "the core did not listen:\n%s\n", core.output.c_str());
        std::exit(1);
    }
    const std::string answer = httpPost(corePort, "/api/import",
                                        std::string("{\"url\":\"") + kLink + "\",\"name\":\"\",\"country\":\"\"}");
    // The answer still carries its HTTP headers; the first "id":" starts the value, which runs to
    // the next quote.
    const size_t at = answer.find("\"id\":\"");
    if (at != std::string::npos) id = answer.substr(at + 6, answer.find('"', at + 6) - at - 6);
    // Ended before preferences.ini is written.
    core.end(SIGTERM);
    if (id.empty()) {
        std::fprintf(stderr, "the core refused the server:\n%s\n", answer.c_str());
        std::exit(1);
    }
    std::ofstream prefs(appData / "ZelkVPN" / "preferences.ini");
    prefs << "[General]\nserver_auto=false\nserver_group=custom\nserver_profile_id=" << id << "\n";
}

// Leaving the registry first keeps the handler away from a Rig being destroyed. Folder removal
// errors are ignored.
Rig::~Rig() {
    {
        std::lock_guard lock(started().mu);
        std::erase(started().rigs, this);
    }
    endLeftovers();
    if (_cloud) _cloud->end(SIGTERM);
    std::error_code ec;
    stdfs::remove_all(_work, ec);
}

// Only programs started after this call see the change.
void Rig::forceOffscreen() {
    std::erase_if(_env, [](const std::string& e) { return e.rfind("QT_QPA_PLATFORM=", 0) == 0; });
    _env.push_back("QT_QPA_PLATFORM=offscreen");
}

void Rig::useDisplay(const std::string& display) {
    std::erase_if(_env,
                  [](const std::string& e) { return e.rfind("QT_QPA_PLATFORM=", 0) == 0 || e.rfind("DISPLAY=", 0) == 0; });
    _env.push_back("QT_QPA_PLATFORM=xcb");
    _env.push_back("DISPLAY=" + display);
}

// Sends SIGTERM to each process whose executable lies directly in the folder, skipping bin/. When
// removing, it waits up to 300 × 100 ms for findAny to report none first.
void Rig::endLeftovers(bool removeFolder) const {
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.parent_path() != _folder) continue;
        ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
    }
    if (!removeFolder) return;
    for (int i = 0; i < 300 && findAny(); ++i) std::this_thread::sleep_for(100ms);
    std::error_code ec;
    stdfs::remove_all(_work, ec);
}

bool Rig::findAny() const {
    for (const char* program : {"zelk_vpn.exe", "zelkvpn-core.exe", "xray.exe", "tun2socks.exe"}) {
        if (findProgram(program) >= 0 || findProgram(std::string("bin/") + program) >= 0) return true;
    }
    return false;
}

// Matches the exact executable path; unreadable /proc entries are skipped. -1 when none match.
pid_t Rig::findProgram(const std::string& name) const {
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe == _folder / name) return static_cast<pid_t>(std::stol(pid));
    }
    return -1;
}

// Parses the leading number of a /proc status line: "VmRSS:   12345 kB" gives 12345. 0 when the
// line is absent or the file unreadable.
long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

}  // namespace zelk::runner::bench
