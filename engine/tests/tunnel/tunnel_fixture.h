#pragma once
// The tunnel as the application runs it, through the C exports in this process: the engine in
// this process's namespace with the stand-in wintun.dll's TUN device, a far end in a second
// namespace (a VLESS server whose outbound leads to the packet gateway), the test host's
// services behind the gateway, and the simulated Windows host that answers netsh.

#include <array>
#include <atomic>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/reality/peers/peers.h"
#include "engine/tests/tunnel/gateway.h"
#include "engine/tests/tunnel/netns.h"

namespace zelk::engine::testing {

enum class FarEnd { Reality, V2rayTls, V2rayPlain };

// Parses "reality", "v2ray-tls", "v2ray-plain".
std::optional<FarEnd> far_end_named(const std::string& name);

inline constexpr const char* kUserId = "5783a3e7-e373-51cd-8642-c83782b807c5";
inline constexpr uint16_t kServerPort = 8443;

// Echo services of the test host (TCP and UDP on one port), on threads of their own.
class EchoServices {
public:
    EchoServices(const FarNamespace& far, uint16_t port);
    ~EchoServices();

private:
    int tcp_ = -1, udp_ = -1;
    std::atomic<bool> stopping_ = false;
    std::vector<std::thread> threads_;
};

class Tunnel {
public:
    explicit Tunnel(FarEnd kind);
    ~Tunnel();

    FarEnd kind() const { return kind_; }
    const FarNamespace& far() const { return *far_; }
    PacketGateway& gateway() { return *gateway_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // The engine's configuration for this far end (server port, REALITY key as given).
    std::string config(uint16_t port, const std::string& public_key) const;
    std::string config() const { return config(kServerPort, public_key_); }
    const std::string& public_key() const { return public_key_; }
    const std::string& private_key_hex() const { return private_key_hex_; }

    // After a successful start: gives the Linux device the address netsh gave the adapter in
    // the simulated host, and routes the test subnet into it.
    void route_into_tunnel() const;
    // The netsh command lines the simulated host has run.
    std::vector<std::string> netsh_lines() const;
    // Whether a network device of that name exists in this namespace.
    static bool device_exists(const std::string& name);

    // The HTTP server's blob and its SHA-256.
    std::string blob_url() const;
    std::array<uint8_t, 32> blob_sha256{};

private:
    FarEnd kind_;
    TempDir dir_;
    std::unique_ptr<FarNamespace> far_;
    std::unique_ptr<PacketGateway> gateway_;
    std::unique_ptr<EchoServices> echo_;
    std::unique_ptr<PeerProcess> http_;
    std::unique_ptr<PeerProcess> server_;
    std::string public_key_;
    std::string private_key_hex_;
};

// Clients from this namespace, through the tunnel.
// Sends each payload as one UDP datagram to the test host's echo and waits for its echo; the
// number that came back whole.
size_t udp_echoes(const std::vector<std::vector<uint8_t>>& payloads, uint16_t port);
// Writes data over one TCP connection to the echo and reads it all back; true when equal.
bool tcp_echo(const std::vector<uint8_t>& data, uint16_t port);
// curl's download of url into path; its exit status.
int download(const std::string& url, const std::filesystem::path& path);

inline constexpr uint16_t kEchoPort = 7007;
inline constexpr uint16_t kHttpPort = 8080;

}  // namespace zelk::engine::testing
