#pragma once
// HTTPS on 127.0.0.1: Boost.Beast over Asio's OpenSSL stream, one coroutine per connection on
// the caller's io_context. Every read has a deadline and a size cap.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloudsim/http.h"
#include "common/base/result.h"

namespace boost::asio {
class io_context;
}

namespace zelk::cloudsim {

// What clients may hold of the server, by the same rules as the core's local API: at
// maxConnections the connection that has waited longest for a request (in its TLS handshake,
// before or within its head, or kept alive between requests) is closed to make room; a new
// connection's handshake and head must be done within headTimeout, a kept-alive one's head
// within headTimeout of its first byte; a larger head than maxHeadBytes answers 431; a body
// that brings less than minBodyBytesPerWindow within a bodyWindow (and has not ended) loses its
// connection. A body takes memory only as it arrives.
struct ServerLimits {
    std::chrono::milliseconds headTimeout{5'000};
    std::chrono::milliseconds idle{30'000};
    // How long a stalled request is held at most when the client never gives up.
    std::chrono::milliseconds stall{600'000};
    size_t maxBodyBytes = 1 << 20;
    size_t maxConnections = 256;
    size_t maxHeadBytes = 8 << 10;
    size_t minBodyBytesPerWindow = 512 << 10;
    std::chrono::milliseconds bodyWindow{2'000};
};

class TlsServer {
public:
    using Handler = std::function<Response(const Request&)>;

    TlsServer(boost::asio::io_context& io, ServerLimits limits = {});
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // Loads the certificate chain and key (PEM) and binds 127.0.0.1:port.
    Status listen(const std::string& certFile, const std::string& keyFile, uint16_t port);
    uint16_t port() const;
    // Accepts on the io_context; handler answers each request.
    void start(Handler handler);
    void stop();
    // Connections served at this moment, and those among them waiting for a request.
    size_t liveConnections() const;
    size_t waitingConnections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::cloudsim
