#pragma once
// The far side of the TUN bench: the test host's services behind the packet gateway (a TCP
// sink, a TCP source, a UDP sink and a TCP echo), VLESS servers of the bench's own that hand
// their connections to the gateway, over plain TCP and over TLS 1.3 (OpenSSL's libssl shakes
// hands; the data records are sealed and opened here, so reading and writing run at once), and a
// bare listener that hands them over as they come (the far end of the bare C tunnel).
// The services send the bench's pattern (pattern.h) and check every byte they receive against it.
// Every thread here is named (svc-*, far-*, and the gateway's gw-*), so the bench can tell
// whose CPU time it reads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tests/tunnel/gateway.h"
#include "engine/tests/tunnel/netns.h"

namespace zelk::engine::bench {

inline constexpr uint16_t kSinkPort = 5001, kSourcePort = 5002, kUdpSinkPort = 5003, kEchoPort = 5004;

// The sink takes each connection as the pattern's stream from its start; the UDP sink takes
// each datagram as the start of the pattern block it names; the source sends the pattern's
// stream; the echo sends back what it reads.
class HostServices {
public:
    explicit HostServices(const testing::FarNamespace& far);

    std::atomic<uint64_t> sunk{0};          // TCP bytes the sink received, all of them the pattern's
    std::atomic<uint64_t> datagrams{0};     // UDP datagrams the sink received unchanged
    std::atomic<uint64_t> source_bytes{0};  // what each connection to the source is sent
    // What the services received that was not what the bench sent: "" while all of it was.
    std::string fault() const;

private:
    void fail(const std::string& what);

    int tcp_sink_ = -1, tcp_source_ = -1, udp_ = -1, echo_ = -1;
    mutable std::mutex mu_;
    std::string fault_;
};

// Sends total bytes of the pattern's stream on a socket; false when the socket broke first.
bool send_pattern(int fd, uint64_t total);

// A VLESS server: it reads the request header, answers it, and hands the connection (with the
// bytes read past the header) to its handler, such as the gateway. With cert and key (PEM) it
// speaks TLS 1.3 with TLS_AES_128_GCM_SHA256.
class OwnVlessServer {
public:
    using Handler = std::function<void(std::shared_ptr<testing::PacketStream>, std::vector<uint8_t> leftover)>;

    // On kFarVeth:port in the far namespace, handing connections to the gateway.
    OwnVlessServer(const testing::FarNamespace& far, testing::PacketGateway& gateway, uint16_t port,
                   const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});
    // On 127.0.0.1 with a port of its own, in this namespace.
    OwnVlessServer(Handler handler, const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});
    uint16_t port() const { return port_; }
    // The TLS suite of the latest connection ("" before one, or without TLS).
    std::string cipher() const;

private:
    void set_up_tls(const std::filesystem::path& cert, const std::filesystem::path& key);
    void accept_loop();
    void serve_plain(int fd);
    void serve_tls(int fd);
    // Reads the request header, answers it and hands the stream over.
    void serve_stream(std::shared_ptr<testing::PacketStream> stream);

    Handler handler_;
    uint16_t port_ = 0;
    int listen_fd_ = -1;
    void* ctx_ = nullptr;  // SSL_CTX, or null for plain TCP
    mutable std::atomic<const char*> cipher_{""};
};

// Hands every connection to kFarVeth:port in the far namespace to the gateway as it comes.
class BareFarEnd {
public:
    BareFarEnd(const testing::FarNamespace& far, testing::PacketGateway& gateway, uint16_t port);

private:
    int listen_fd_ = -1;
};

}  // namespace zelk::engine::bench
