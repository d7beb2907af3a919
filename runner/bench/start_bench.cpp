// zelk_vpn_start_bench: how long zelk_vpn.exe takes from its start until the main screen takes
// input (the start gate's logo and update check excluded: the main screen is built and started
// beneath it), and how much memory the program holds after one connect and disconnect through
// its own main screen.
//
// The program folder is laid out as installed: a copy of the built runner, the engine library,
// the real core with the stand-in proxy and bridge programs in bin\, and the core's data in a
// home of the bench's own (APPDATA, the per-user key, the simulated Windows host), with one
// connectable server imported beforehand and chosen in the app's preferences. cloudsim plays
// the maker's services. Each run starts the runner cold, reads its standard error until the
// main screen reports ready, chooses the tray menu's "Connect" and then "Disconnect" (test
// builds take SIGUSR1 as that choice, on a tray without a desktop), samples VmRSS and VmHWM from
// /proc and ends the runner with SIGTERM. Prints every run, then the median and the range. Uses
// the display in DISPLAY when there is one, the offscreen platform otherwise.
//
//   zelk_vpn_start_bench [runs]   (default 10)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStepLimit = std::chrono::seconds(30);
const char kReadyLine[] = "ZelkVPN: main screen ready";
const char kConnectedLine[] = "zelk_vpn: tray menu offers Disconnect";
const char kDisconnectedLine[] = "zelk_vpn: tray menu offers Connect";
const char kLink[] =
    "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality"
    "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#Bench";

struct Sample {
    double readySeconds = 0;
    bool connected = false;
    long rssKb = 0;
    long peakKb = 0;
};

long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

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
    const int fd = connectLoopback(port);
    if (fd < 0) return {};
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)!::write(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return answer;
}

class Child {
public:
    Child(const stdfs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const stdfs::path& workDir) {
        int fds[2];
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
        started = Clock::now();
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd = fds[0];
        if (rc != 0) pid = -1;
    }

    ~Child() {
        end(SIGKILL);
        if (fd >= 0) ::close(fd);
    }

    // Seconds from the start until the output (from `from` on) held `line`; nothing when the
    // process fell silent for the step limit first.
    std::optional<double> waitFor(const std::string& line, size_t from = 0) {
        while (true) {
            if (output.find(line, from) != std::string::npos)
                return std::chrono::duration<double>(Clock::now() - started).count();
            if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(kStepLimit))) return std::nullopt;
        }
    }

    // Ends the process with `sig` and reaps it, reading its output meanwhile.
    int end(int sig) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        while (readSome(100ms)) {
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }

    pid_t pid = -1;
    std::string output;

private:
    bool readSome(std::chrono::milliseconds limit) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }

    int fd = -1;
    Clock::time_point started;
};

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void copyExecutable(const stdfs::path& from, const stdfs::path& to) {
    stdfs::create_directories(to.parent_path());
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing);
}

// Ends every process still running from the bench's folder (a core the app started for itself
// outlives the runner) by its id.
void endLeftovers(const stdfs::path& folder) {
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const stdfs::path exe = stdfs::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.parent_path() != folder) continue;
        ::kill(static_cast<pid_t>(std::stol(name)), SIGTERM);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const stdfs::path bin = stdfs::canonical("/proc/self/exe").parent_path();
    const stdfs::path work = stdfs::temp_directory_path() / ("zelk-start-bench-" + std::to_string(::getpid()));
    const stdfs::path folder = work / "ZelkVPN";
    const stdfs::path appData = work / "appdata";
    const stdfs::path dataDir = work / "data";
    const stdfs::path runtime = work / "runtime";
    for (const char* program : {"zelk_vpn.exe", "zelk_engine.dll", "zelkvpn-core.exe"})
        copyExecutable(bin / program, folder / program);
    for (const char* program : {"xray.exe", "tun2socks.exe"}) copyExecutable(bin / "bin" / program, folder / "bin" / program);
    stdfs::create_directories(appData / "ZelkVPN");
    stdfs::create_directories(runtime);
    stdfs::permissions(runtime, stdfs::perms::owner_all, stdfs::perm_options::replace);
    const uint16_t corePort = freePort();
    {
        std::ofstream app(appData / "ZelkVPN" / "app.json");
        app << "{\"HTTPListen\":\"127.0.0.1:" << corePort << "\",\"DataDir\":\"" << dataDir.string()
            << "\",\"LocalSocksPort\":" << freePort() << "}";
    }

    std::vector<std::string> env;
    bool hasDisplay = false;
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
        if (entry.rfind("DISPLAY=", 0) == 0 && entry.size() > 8) hasDisplay = true;
        env.push_back(entry);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    env.push_back("APPDATA=" + appData.string());
    env.push_back("XDG_DATA_HOME=" + (work / "keys").string());
    env.push_back("ZELK_TEST_CORE_URL=http://127.0.0.1:" + std::to_string(corePort));
    if (!hasDisplay) env.push_back("QT_QPA_PLATFORM=offscreen");
    // The tray menu's choices reach the app only once its icon is up, which the offscreen
    // platform cannot show.
    env.push_back("ZELK_TEST_HEADLESS_TRAY=1");

    // The maker's services, trusted through the build tree's development CA.
    std::optional<Child> cloud;
    const stdfs::path ca = bin.parent_path() / "dev-tls" / "ca.pem";
    if (stdfs::exists(bin / "cloudsim") && stdfs::exists(ca)) {
        cloud.emplace(bin / "cloudsim", std::vector<std::string>{"--port", "0"}, env, work);
        const std::string marker = "listening on https://localhost:";
        if (cloud->waitFor(marker)) {
            const size_t at = cloud->output.find(marker) + marker.size();
            env.push_back("SSL_CERT_FILE=" + ca.string());
            env.push_back("ZELK_TEST_CLOUD_URL=https://localhost:" + cloud->output.substr(at, cloud->output.find_first_not_of("0123456789", at) - at));
        }
    }

    // The server the runs connect to: imported by the core once, chosen in the preferences.
    std::string id;
    {
        Child core(folder / "zelkvpn-core.exe", {}, env, folder);
        if (!waitListening(corePort)) {
            std::fprintf(stderr, "the core did not listen:\n%s\n", core.output.c_str());
            return 1;
        }
        const std::string answer =
            httpPost(corePort, "/api/import", std::string("{\"url\":\"") + kLink + "\",\"name\":\"\",\"country\":\"\"}");
        const size_t at = answer.find("\"id\":\"");
        if (at != std::string::npos) id = answer.substr(at + 6, answer.find('"', at + 6) - at - 6);
        core.end(SIGTERM);
        if (id.empty()) {
            std::fprintf(stderr, "the core refused the server:\n%s\n", answer.c_str());
            return 1;
        }
        std::ofstream prefs(appData / "ZelkVPN" / "preferences.ini");
        prefs << "[General]\nserver_auto=false\nserver_group=custom\nserver_profile_id=" << id << "\n";
    }

    std::vector<Sample> samples;
    for (int i = 0; i < runs; ++i) {
        Sample sample;
        Child runner(folder / "zelk_vpn.exe", {}, env, folder);
        const std::optional<double> ready = runner.waitFor(kReadyLine);
        if (!ready) {
            std::fprintf(stderr, "the main screen did not report ready; the runner said:\n%s\n", runner.output.c_str());
            return 1;
        }
        sample.readySeconds = *ready;
        // The gate plays out and the server list loads; then "Connect" and "Disconnect".
        std::this_thread::sleep_for(2s);
        const size_t before = runner.output.size();
        ::kill(runner.pid, SIGUSR1);
        if (runner.waitFor(kConnectedLine, before)) {
            sample.connected = true;
            std::this_thread::sleep_for(2s);  // statistics samples and the public address
            const size_t connectedAt = runner.output.size();
            ::kill(runner.pid, SIGUSR1);
            runner.waitFor(kDisconnectedLine, connectedAt);
        }
        std::this_thread::sleep_for(1s);
        sample.rssKb = statusField(runner.pid, "VmRSS");
        sample.peakKb = statusField(runner.pid, "VmHWM");
        runner.end(SIGTERM);
        endLeftovers(folder);
        std::printf("run %2d: main screen ready after %6.3f s; %s: RSS %6.1f MB (peak %6.1f MB)\n", i + 1,
                    sample.readySeconds, sample.connected ? "after connect and disconnect" : "NOT CONNECTED",
                    sample.rssKb / 1024.0, sample.peakKb / 1024.0);
        std::fflush(stdout);
        samples.push_back(sample);
    }
    if (cloud) cloud->end(SIGTERM);
    stdfs::remove_all(work);

    std::vector<double> times;
    std::vector<long> rss, peak;
    int connected = 0;
    for (const Sample& s : samples) {
        times.push_back(s.readySeconds);
        rss.push_back(s.rssKb);
        peak.push_back(s.peakKb);
        connected += s.connected ? 1 : 0;
    }
    std::printf("zelk_vpn.exe start to main screen ready: median %.3f s (min %.3f, max %.3f) over %d runs\n",
                median(times), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()), runs);
    std::printf("resident memory after one connect and disconnect: median %.1f MB (peak median %.1f MB); "
                "connected in %d of %d runs\n",
                median(rss) / 1024.0, median(peak) / 1024.0, connected, runs);
    return connected == runs ? 0 : 2;
}
