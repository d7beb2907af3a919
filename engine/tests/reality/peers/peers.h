#pragma once
// Real peers for the engine's tests: child processes (the REALITY test peer, openssl s_server,
// v2ray) started on loopback with ephemeral ports, and the files they need in a temp folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::engine::testing {

// A child process whose standard output (and error) the test reads line by line. The
// destructor ends it (SIGTERM to this one pid) and reaps it.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The first line (after the lines already read) that starts with prefix, without the
    // prefix; nullopt when the process ends or the time runs out first.
    std::optional<std::string> wait_for_line(const std::string& prefix,
                                             std::chrono::seconds limit = std::chrono::seconds(20));
    // Everything read so far, for failure messages.
    const std::string& output() const { return seen_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    std::string seen_;
};

// A fresh folder under the system temp folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A self-signed ECDSA P-256 certificate (cert.pem, key.pem) in dir; gives the SHA-256 of its
// DER form, the value a test build pins.
std::vector<uint8_t> make_test_certificate(const std::filesystem::path& dir);

// An `openssl s_server -tls1_3` on 127.0.0.1 with an ephemeral port and the certificate of dir.
struct OpensslServer {
    std::unique_ptr<PeerProcess> process;
    uint16_t port = 0;
};
OpensslServer start_openssl_server(const std::filesystem::path& dir, const std::vector<std::string>& extra);

// The Python interpreter that has Debian's python3-cryptography, and the REALITY test peer.
std::string python3();
std::string reality_peer_script();

// A port that was free a moment ago, for programs that cannot listen on port 0 and report the
// port they got (v2ray): bind 127.0.0.1:0, read the port, close.
uint16_t free_loopback_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_listener(uint16_t port, std::chrono::seconds limit = std::chrono::seconds(20));

// Debian's v2ray with a configuration written to dir/name.
std::unique_ptr<PeerProcess> start_v2ray(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& config_json);

// Runs a command to its end; its exit status.
int run_command(const std::vector<std::string>& argv);

}  // namespace zelk::engine::testing
