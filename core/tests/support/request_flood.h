#pragma once
// Clients that each send one request after another on new connections and hang up at once,
// without reading a byte of the answers: a hostile process on this machine that makes the
// server do work nobody waits for (GET /api/logs?limit=10000 on a large log, say).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

class RequestFlood {
public:
    // Starts `clients` threads sending GET target to 127.0.0.1:port.
    RequestFlood(uint16_t port, std::string target, size_t clients);
    ~RequestFlood();
    RequestFlood(const RequestFlood&) = delete;
    RequestFlood& operator=(const RequestFlood&) = delete;

    // Ends the clients and waits for their threads.
    void stop();
    // Requests sent so far (each on a connection of its own, hung up after the send).
    uint64_t sent() const { return sent_.load(); }

private:
    void client();

    const uint16_t port_;
    const std::string request_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::vector<std::thread> threads_;
};

// Runs a flood for `length`, then stops it; the requests sent.
uint64_t floodFor(uint16_t port, const std::string& target, size_t clients, std::chrono::milliseconds length);

// A proxy access log of about `bytes` in lines as the proxy program writes them.
std::string accessLogText(size_t bytes);

}  // namespace zelk::testing
