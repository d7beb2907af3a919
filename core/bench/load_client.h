#pragma once
// An HTTP/1.1 load client for servers on 127.0.0.1: a few threads, each with its own epoll set
// of non-blocking connections, sending one fixed request and reading each answer to its
// Content-Length. Either closed loop (every connection sends its next request as soon as the
// answer has arrived) or open loop at a fixed rate (requests are due at fixed times; a request
// that finds no idle connection waits, and its latency counts from when it was due).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelk::bench {

struct LoadPlan {
    uint16_t port = 0;
    std::string request;         // the bytes of one request
    bool newConnection = false;  // one connection per request (the request says Connection: close)
    int connections = 64;
    int threads = 2;
    std::chrono::duration<double> length{5.0};
    double rate = 0;  // requests per second in all; 0: closed loop
    // Called when the measured part begins (after a short warm-up) and when it ends.
    std::function<void()> onMeasureStart;
    std::function<void()> onMeasureEnd;
};

struct LoadResult {
    uint64_t requests = 0;  // answered with 200
    uint64_t failures = 0;  // any other answer, a refused connection, a reset
    double seconds = 0;
    std::vector<uint32_t> latencyNs;  // per answered request

    double perSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
    // The latency below which that share of the requests fall, in microseconds.
    double percentileUs(double share) const;
};

LoadResult runLoad(const LoadPlan& plan);

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port>, and "Connection: close" when asked.
std::string getRequest(uint16_t port, const std::string& target, bool close);

}  // namespace zelk::bench
