#pragma once
// The HTTP/1.1 server of the local API: Boost.Beast on Asio, with a few I/O threads, each
// running a context of its own. A connection stays on the I/O thread it is given when accepted,
// as one coroutine on a strand of its own. Quick route handlers (router.h) answer on that
// thread; the others run on handler threads in lanes by their kind (work_lanes.h), so a connect
// that takes seconds never holds up another request, and a flood of log reads never holds up a
// connect or a disconnect.
//
// Every request whose head can be read at all gets a status code: 400 for a malformed one, 501
// for a transfer coding other than chunked (request_framing.h), 413 and 431 for the size limits.
// A chunked body's lines end in CRLF and stay within the head's limit: a bare LF, or a chunk
// extension past the limit, answers 400, and a trailer section past it 431.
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
#include "core/api/work_lanes.h"
#include "core/config/app_config.h"

namespace zelk::api {

// What one client, or many, may hold of the server. Any process on the machine may connect, so
// none may keep the others out:
//  - at maxConnections, the connection that has waited longest on its client (a new one that
//    has not sent its head yet, a kept-alive one between requests, or one whose client does not
//    take its answer) is closed to make room; only while every connection is busy with a
//    request do new ones wait in the listen queue;
//  - a request head must be complete within headTimeout, counted from the accept or, on a
//    kept-alive connection, from the next request's first byte; a larger head than
//    maxHeadBytes answers 431;
//  - a request body is charged to one budget for all bodies as its bytes arrive (not as they
//    are announced); a body that would take the budget past maxBodyBytesInFlight answers 503
//    {"error":"server busy"}, and a body that brings less than minBodyBytesPerWindow within a
//    bodyWindow (and has not ended) loses its connection and its share;
//  - an answer must be taken by the client within writeTimeout, or the connection is closed;
//  - at most maxPipelined answers in a row are written while the client has sent more requests
//    ahead of them (pipelining); the last of them says "Connection: close" and the connection
//    ends, so a client that sends hundreds of requests and reads no answer makes the server build
//    a few answers, not hundreds (RFC 9112 §9.3.2 has the client send the rest again);
//  - handler work is bounded per connection and in all: a connection has one request in hand at
//    a time (its next request is read once the answer to this one is written), and each lane
//    admits a bounded number of requests at once, from admission until their answers are written;
//    past that a request answers 503 {"error":"server busy"} with Retry-After at once;
//  - a request whose client has reset its connection before the handler starts is dropped:
//    nothing runs and nothing is written. A connect or disconnect the client has given up on
//    waiting for does not run later, behind whatever the user has chosen since. A client that
//    has only ended its sending side after a whole request (shutdown(SHUT_WR)) is still there:
//    its request runs and is answered, then the connection ends. The server cannot tell it from
//    a client that closed its socket without a reset; that one's request runs, and its answer
//    goes nowhere.
struct ServerLimits {
    size_t maxBodyBytes = 1 << 20;                  // larger bodies answer 413
    std::chrono::milliseconds idleTimeout{30'000};  // a kept-alive connection between requests
    size_t maxConnections = 256;                    // served at once
    size_t maxBodyBytesInFlight = 8 << 20;          // all request bodies being read or handled
    std::chrono::milliseconds headTimeout{5'000};   // a request head, from accept or first byte
    size_t maxHeadBytes = 8 << 10;                  // larger heads and trailers answer 431
    size_t minBodyBytesPerWindow = 512 << 10;       // 256 KiB/s at the least
    std::chrono::milliseconds bodyWindow{2'000};
    std::chrono::milliseconds writeTimeout{5'000};  // an answer, from its first byte to its last
    size_t maxPipelined = 4;
    // The lanes' requests at once, and their threads; the changes lane has start()'s handler
    // threads. A log answer holds up to a few MiB until it is written.
    size_t changesAdmitted = 32;
    LaneLimits connectionLane{2, 16};
    LaneLimits bulkLane{1, 4};
};

// The seconds a busy answer (503) asks the client to wait before it asks again.
inline constexpr int kRetryAfterSeconds = 1;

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
    // What is held at this moment: connections served, those among them waiting on their client
    // (for a request head, or to take an answer), and bytes reserved for request bodies.
    size_t liveConnections() const;
    size_t waitingConnections() const;
    size_t bodyBytesInFlight() const;
    // Requests admitted to the lane of `runs` at this moment, and requests dropped so far because
    // their client had gone before their handler started.
    size_t admitted(Runs runs) const;
    uint64_t dropped() const;

    // Starts accepting on ioThreads threads; the handlers of the changes lane run on
    // handlerThreads threads, the other lanes' on the threads their limits name.
    void start(size_t ioThreads, size_t handlerThreads);
    // Blocks until stop() is called from another thread.
    void wait();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::api
