/*
 * Builds the tunnel bench around one far namespace: a simulated Windows host state, the packet
 * gateway, TCP/UDP echo services, a Python HTTP server holding a random 4 MiB blob, and a VLESS
 * server. That server is either the REALITY peer script or v2ray, plain or with TLS, and it
 * forwards each connection to the gateway's local port. The constructor needs this order because
 * the server's command line carries the gateway's port, and the destructor tears down in reverse.
 * Free helpers probe the far host from the caller's side by UDP echo, TCP echo and curl.
 */
#include "engine/tests/tunnel/tunnel_fixture.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"
#include "engine/src/reality/certificate_pin.h"
#include "engine/tests/reality/peer_fixture.h"
#include "winsim/host.h"
#include "winsim/samples.h"

namespace zelk::engine::testing {
namespace {

// The port is stored in network byte order. The result of inet_pton is not checked, so the ip must
// be a valid dotted IPv4 string.
sockaddr_in address_of(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string v2ray_config(uint16_t gateway, const std::string& stream) {
    return R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":")" + std::string(kFarVeth) + R"(","port":)" +
           std::to_string(kServerPort) + R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUserId +
           R"("}],"decryption":"none"},"streamSettings":)" + stream +
           R"(}],"outbounds":[{"protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + std::to_string(gateway) +
           R"("}}]})";
}

// Waits until something accepts TCP on ip:port in the far namespace.
bool far_listener_ready(const FarNamespace& far, const char* ip, uint16_t port) {
    // Up to 200 attempts, 50 ms apart, give about 10 seconds. Each attempt makes its socket inside
    // the far namespace, so the address is looked up there.
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
        far.inside([&] {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const auto a = address_of(ip, port);
            ready = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        });
        if (!ready) usleep(50'000);
    }
    return ready;
}

}  // namespace

// Any name other than the three listed gives nullopt.
std::optional<FarEnd> far_end_named(const std::string& name) {
    if (name == "reality") return FarEnd::Reality;
    if (name == "v2ray-tls") return FarEnd::V2rayTls;
    if (name == "v2ray-plain") return FarEnd::V2rayPlain;
    return std::nullopt;
}

// Both sockets are made and bound inside the far namespace on the test host's address, with TCP
// and UDP sharing the same port. A bind or listen failure is thrown there and rethrown here by
// inside.
EchoServices::EchoServices(const FarNamespace& far, uint16_t port) {
    far.inside([&] {
        const auto a = address_of(kTestHost, port);
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(tcp_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 8) != 0 ||
            ::bind(udp_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("echo services cannot listen");
        }
    });
    // accept4 fails once the destructor shuts the listener down, which ends this thread. Each
    // connection gets a detached thread that echoes until EOF or a short send. MSG_NOSIGNAL turns
    // a vanished peer into an error instead of SIGPIPE.
    threads_.emplace_back([this] {
        for (;;) {
            const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::thread([c] {
                std::vector<uint8_t> buf(65536);
                for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
                    if (::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::close(c);
            }).detach();
        }
    });
    // The 100 ms poll timeout bounds how long the thread takes to see stopping_. Each datagram
    // goes back to whichever address sent it.
    threads_.emplace_back([this] {
        std::vector<uint8_t> buf(65536);
        while (!stopping_) {
            pollfd p{udp_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) return;
            ::sendto(udp_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

EchoServices::~EchoServices() {
    // The shutdowns wake threads blocked on the sockets. The descriptors are closed only after the
    // joins, so no thread can touch a closed or reused descriptor.
    stopping_ = true;
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(tcp_);
    ::close(udp_);
}

Tunnel::Tunnel(FarEnd kind) : kind_(kind) {
    // The simulated Windows host that answers the engine's netsh and lists the stand-in's adapter.
    const auto state = dir() / "host.json";
    auto host = winsim::Host::open({state, dir() / "commands.log"}, winsim::sampleHost("wired"));
    if (!host) throw std::runtime_error("simulated host: " + host.error().message());
    // The state and log paths go into the environment, and route_into_tunnel later reads the state
    // back through winsim::kStateEnv.
    setenv(winsim::kStateEnv, state.c_str(), 1);
    setenv(winsim::kLogEnv, (dir() / "commands.log").c_str(), 1);

    far_ = std::make_unique<FarNamespace>();
    gateway_ = std::make_unique<PacketGateway>(*far_);
    echo_ = std::make_unique<EchoServices>(*far_, kEchoPort);

    // A 4 MiB blob behind Python's HTTP server.
    std::vector<uint8_t> blob(4 << 20);
    // The fixed seed makes the blob identical on every run, and blob_sha256 lets a test check a
    // downloaded copy.
    std::mt19937_64 rng(42);
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    std::filesystem::create_directories(dir() / "www");
    std::ofstream(dir() / "www" / "blob", std::ios::binary)
        .write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
    blob_sha256 = crypto::sha256(blob);
    // The nsenter prefix makes the HTTP server run and bind inside the far namespace.
    auto argv = far_->enter();
    for (const std::string& a :
         {python3(), std::string("-m"), std::string("http.server"), std::to_string(kHttpPort), std::string("--bind"),
          std::string(kTestHost), std::string("--directory"), (dir() / "www").string()}) {
        argv.push_back(a);
    }
    http_ = std::make_unique<PeerProcess>(argv);

    ServerKeys keys;
    public_key_ = keys.public_base64;
    private_key_hex_ = keys.private_hex;
    argv = far_->enter();
    // The empty --short-ids matches the empty short_id that config writes for the engine.
    if (kind == FarEnd::Reality) {
        for (const std::string& a :
             {python3(), reality_peer_script(), std::string("--private-key"), keys.private_hex, std::string("--short-ids"),
              std::string(""), std::string("--vless"), std::string("--listen"), std::string(kFarVeth), std::string("--port"),
              std::to_string(kServerPort), std::string("--forward"), "127.0.0.1:" + std::to_string(gateway_->port()),
              std::string("--connections"), std::string("1000")}) {
            argv.push_back(a);
        }
    } else {
        std::string stream = R"({"network":"tcp"})";
        if (kind == FarEnd::V2rayTls) {
            // Pins the generated certificate for the engine side; the destructor clears the pin
            // again.
            const auto pin = make_test_certificate(dir());
            reality::set_test_certificate_pin(pin);
            stream = R"({"network":"tcp","security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
                     (dir() / "cert.pem").string() + R"(","keyFile":")" + (dir() / "key.pem").string() + R"("}]}})";
        }
        std::ofstream(dir() / "v2ray.json") << v2ray_config(gateway_->port(), stream);
        argv.push_back("v2ray");
        argv.push_back("-config");
        argv.push_back((dir() / "v2ray.json").string());
    }
    server_ = std::make_unique<PeerProcess>(argv);
    // The HTTP server is checked first, then the VLESS server. Each failure message includes that
    // process's captured output.
    if (!far_listener_ready(*far_, kTestHost, kHttpPort))
        throw std::runtime_error("HTTP server did not start: " + http_->output());
    if (!far_listener_ready(*far_, kFarVeth, kServerPort))
        throw std::runtime_error("far end did not start: " + server_->output());
}

Tunnel::~Tunnel() {
    server_.reset();
    http_.reset();
    echo_.reset();
    gateway_.reset();
    far_.reset();
    reality::set_test_certificate_pin(std::nullopt);
}

// port and public_key are parameters, so a test can give the engine values other than the
// fixture's own. Every kind except V2rayPlain gets the reality block.
std::string Tunnel::config(uint16_t port, const std::string& public_key) const {
    std::string c = R"({"vless":{"address":")" + std::string(kFarVeth) + R"(","port":)" + std::to_string(port) +
                    R"(,"uuid":")" + kUserId + R"("},)";
    if (kind_ != FarEnd::V2rayPlain) {
        c += R"("reality":{"public_key":")" + public_key +
             R"(","short_id":"","server_name":"www.example.com","fingerprint":"chrome"},)";
    }
    c += R"("tun":{"name":"zelk0","address":")" + std::string(kTunAddress) +
         R"(","netmask":"255.255.255.0","gateway":"10.0.0.1","mtu":1500,"dns":["10.0.0.1"]}})";
    return c;
}

void Tunnel::route_into_tunnel() const {
    auto host = winsim::Host::open({std::getenv(winsim::kStateEnv), ""}, std::nullopt);
    if (!host) throw std::runtime_error("simulated host: " + host.error().message());
    auto snapshot = (*host)->snapshot();
    const winsim::Adapter* adapter = snapshot ? winsim::findAdapter(*snapshot, "zelk0") : nullptr;
    if (adapter == nullptr || adapter->address.empty()) throw std::runtime_error("the adapter has no address in the host");
    in_addr mask{};
    inet_pton(AF_INET, adapter->mask.c_str(), &mask);
    const int bits = __builtin_popcount(mask.s_addr);
    if (run({"ip", "addr", "add", adapter->address + "/" + std::to_string(bits), "dev", "zelk0"}) != 0 ||
        run({"ip", "route", "add", kTestSubnet, "dev", "zelk0"}) != 0) {
        throw std::runtime_error("cannot route into the tunnel");
    }
}

// A line is kept only when it begins with "netsh "; rfind with position 0 tests just that prefix.
std::vector<std::string> Tunnel::netsh_lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir() / "commands.log");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("netsh ", 0) == 0) out.push_back(line);
    }
    return out;
}

// if_nametoindex resolves the name in the calling thread's namespace and returns 0 when the name
// is unknown.
bool Tunnel::device_exists(const std::string& name) {
    // /sys/class/net shows the namespace sysfs was mounted in, not this one.
    return if_nametoindex(name.c_str()) != 0;
}

std::string Tunnel::blob_url() const {
    return "http://" + std::string(kTestHost) + ":" + std::to_string(kHttpPort) + "/blob";
}

// Payloads go one at a time, each waiting up to 10 s for a reply. A lost, short or differing reply
// only leaves that payload uncounted: with three payloads and one lost, the result is 2.
size_t udp_echoes(const std::vector<std::vector<uint8_t>>& payloads, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto to = address_of(kTestHost, port);
    size_t ok = 0;
    std::vector<uint8_t> buf(65536);
    for (const auto& p : payloads) {
        if (::sendto(s, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) continue;
        pollfd pf{s, POLLIN, 0};
        if (::poll(&pf, 1, 10'000) <= 0) continue;
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n == static_cast<ssize_t>(p.size()) && std::equal(p.begin(), p.end(), buf.begin())) ++ok;
    }
    ::close(s);
    return ok;
}

// A reader thread drains replies while the main thread sends, so a large payload cannot stall both
// sides on full buffers. Each read and send is limited to 20 s. The result is true only if connect
// succeeded and every byte came back in order.
bool tcp_echo(const std::vector<uint8_t>& data, uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = address_of(kTestHost, port);
    timeval limit{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    std::vector<uint8_t> back;
    std::thread reader([&] {
        std::vector<uint8_t> buf(65536);
        while (ok && back.size() < data.size()) {
            const ssize_t n = ::read(s, buf.data(), buf.size());
            if (n <= 0) break;
            back.insert(back.end(), buf.begin(), buf.begin() + n);
        }
    });
    size_t sent = 0;
    while (ok && sent < data.size()) {
        const ssize_t n = ::send(s, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    reader.join();
    ::close(s);
    return ok && back == data;
}

// Returns curl's exit status: 0 on success, nonzero on failure or after the 60 s limit, and -1 if
// curl cannot be spawned.
int download(const std::string& url, const std::filesystem::path& path) {
    return run({"curl", "-s", "--max-time", "60", "-o", path.string(), url});
}

}  // namespace zelk::engine::testing
