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

struct ServerLimits {
    std::chrono::milliseconds handshake{10'000};
    std::chrono::milliseconds idle{30'000};
    // How long a stalled request is held at most when the client never gives up.
    std::chrono::milliseconds stall{600'000};
    size_t maxBodyBytes = 1 << 20;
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

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::cloudsim
