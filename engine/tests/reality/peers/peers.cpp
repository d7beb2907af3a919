#include "engine/tests/reality/peers/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/crypto/crypto.h"

extern char** environ;

namespace zelk::engine::testing {
namespace {

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto args = c_argv(argv);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    fd_ = fds[0];
}

PeerProcess::~PeerProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
}

std::optional<std::string> PeerProcess::wait_for_line(const std::string& prefix, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t nl;
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
        seen_.append(chunk, static_cast<size_t>(n));
    }
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("zelk-engine-test-" + std::to_string(rd()) + std::to_string(getpid()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int run_command(const std::vector<std::string>& argv) {
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto args = c_argv(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<uint8_t> make_test_certificate(const std::filesystem::path& dir) {
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string(),
                      der = (dir / "cert.der").string();
    if (run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"}) != 0 ||
        run_command({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der}) != 0) {
        throw std::runtime_error("openssl could not make a test certificate");
    }
    std::ifstream in(der, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto digest = crypto::sha256(bytes);
    return {digest.begin(), digest.end()};
}

OpensslServer start_openssl_server(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-tls1_3",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-cert",
                                     (dir / "cert.pem").string(),
                                     "-key",
                                     (dir / "key.pem").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    OpensslServer s;
    s.process = std::make_unique<PeerProcess>(argv);
    auto line = s.process->wait_for_line("ACCEPT 127.0.0.1:");
    if (!line) throw std::runtime_error("openssl s_server did not start: " + s.process->output());
    s.port = static_cast<uint16_t>(std::stoi(*line));
    return s;
}

uint16_t free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_listener(uint16_t port, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (ok) return true;
        usleep(50 * 1000);
    }
    return false;
}

std::unique_ptr<PeerProcess> start_v2ray(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& config_json) {
    const auto path = dir / name;
    std::ofstream(path) << config_json;
    return std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", path.string()});
}

std::string python3() { return ZELK_TEST_PYTHON3; }
std::string reality_peer_script() { return ZELK_TEST_SUPPORT_DIR "/reality_peer.py"; }

}  // namespace zelk::engine::testing
