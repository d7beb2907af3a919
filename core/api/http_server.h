#pragma once
// The HTTP/1.1 server of the local API: Boost.Beast on an Asio io_context with a few I/O
// threads, one coroutine per connection, and route handlers on a pool of their own so a
// connect that takes seconds never holds up another request.
//
// Only this machine's own clients are served: a request whose Host is not 127.0.0.1:<port> or
// localhost:<port> (or the bound address), or that carries an Origin other than the core's
// own, answers 403 {"error":"forbidden"}. That keeps web pages, and DNS rebinding through
// them, from driving a service that runs elevated.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "core/api/router.h"
#include "core/config/app_config.h"

namespace zelk::api {

struct ServerLimits {
    size_t maxBodyBytes = 1 << 20;                       // larger bodies answer 413
    std::chrono::milliseconds idleTimeout{30'000};       // a connection that sends nothing is closed
};

class HttpServer {
public:
    explicit HttpServer(const Router& router, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; fails when the address cannot be bound (another core runs).
    Status listen(const config::ListenAddress& address);
    // The bound port (useful when 0 was asked for).
    uint16_t port() const;

    // Starts accepting on ioThreads threads; handlers run on handlerThreads threads.
    void start(size_t ioThreads, size_t handlerThreads);
    // Blocks until stop() is called from another thread.
    void wait();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::api
