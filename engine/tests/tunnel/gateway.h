#pragma once
// The far end of the tunnel: what a VLESS server's outbound delivers (the IP packets the engine
// sent, back to back) is written to a TUN device in the far namespace, whose kernel answers as
// the test host 10.99.0.1; what that kernel routes back to the engine's subnet is read from the
// device and written to the connection. Counts what it moves both ways, so a test can hold the
// engine's statistics against them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tests/tunnel/netns.h"

namespace zelk::engine::testing {

struct GatewayCounts {
    uint64_t packets_in = 0, bytes_in = 0;    // from the connection into the device
    uint64_t packets_out = 0, bytes_out = 0;  // from the device onto the connection
    uint64_t connections = 0;
    bool operator==(const GatewayCounts&) const = default;
};

// A connection the gateway carries packets over: a socket, or a far end's TLS session.
class PacketStream {
public:
    virtual ~PacketStream() = default;
    // Some bytes into buf; 0 at the end of the stream or when it broke.
    virtual size_t read(uint8_t* buf, size_t size) = 0;
    // All of data; false when the stream broke.
    virtual bool write(const uint8_t* data, size_t size) = 0;
    // Ends both directions: a read or write in progress returns.
    virtual void shutdown() = 0;
};

// A connected socket as a stream; it closes fd when it goes.
std::shared_ptr<PacketStream> socket_stream(int fd);

class PacketGateway {
public:
    // Listens on 127.0.0.1:port in the far namespace; the device far0 there has the test host's
    // address and a route back to the engine's subnet.
    explicit PacketGateway(const FarNamespace& far);
    ~PacketGateway();
    PacketGateway(const PacketGateway&) = delete;
    PacketGateway& operator=(const PacketGateway&) = delete;

    uint16_t port() const { return port_; }
    GatewayCounts counts();

    // Takes over a connection that carries bare packets (a far end of the bench's own hands its
    // connections over once it has read the VLESS request header); packets from the device go
    // to the latest one. leftover: bytes of packets already read from the connection.
    void serve(std::shared_ptr<PacketStream> stream, std::vector<uint8_t> leftover = {});

private:
    void accept_loop();
    void connection_loop(std::shared_ptr<PacketStream> stream, std::vector<uint8_t> leftover);
    void device_loop();

    int listen_fd_ = -1;
    int tun_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::mutex mu_;
    std::shared_ptr<PacketStream> current_;  // the connection packets from the device go to
    GatewayCounts counts_;
    std::thread acceptor_;
    std::thread device_;
    std::vector<std::thread> connections_;  // guarded by mu_
};

// Frames a byte stream into IP packets by their length fields.
class IpFramer {
public:
    void feed(const uint8_t* data, size_t n);
    // The next whole packet, or an empty vector.
    std::vector<uint8_t> next();

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
};

}  // namespace zelk::engine::testing
