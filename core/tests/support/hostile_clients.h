#pragma once
// Connections a hostile process on the local computer holds against a server on 127.0.0.1, from
// one thread of its own. Each is reopened as soon as the server is seen to close it, so the
// counts stay what was asked:
//  - idle: connected, never a byte;
//  - slow header: half a request head, then one more header line every 2 s;
//  - body announcer: a head announcing a 1 MiB body, then nothing;
//  - never reads: a 1 KiB receive buffer (and small segments), 200 requests for the page's script
//    sent at once and one more every 200 ms, and not a byte of the answers read (the next request
//    it sends to a server that gave up on it meets a reset, which is how it learns to reopen).
// A server that accepts faster than this one thread reopens may take a connection and close it
// again before the thread has seen it open: what is held is therefore read from the kernel (the
// sockets in the established state), not from the events the thread has got round to.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zelk::testing {

struct HostileCounts {
    size_t idle = 0;
    size_t slowHeader = 0;
    size_t announcers = 0;
    size_t neverRead = 0;

    size_t total() const { return idle + slowHeader + announcers + neverRead; }
};

class HostileClients {
public:
    HostileClients(uint16_t port, HostileCounts counts);
    ~HostileClients();
    HostileClients(const HostileClients&) = delete;
    HostileClients& operator=(const HostileClients&) = delete;

    // Connections the server has closed so far (each reopened).
    uint64_t reopened() const { return reopened_.load(); }
    // Connections established (and not closed by the server) as the kernel saw them at the last
    // look, every 200 ms.
    size_t open() const { return open_.load(); }
    // Waits until every connection has reached the server at least once (its handshake done),
    // at most `limit`. Against a server that closes none of them, they are then all open.
    void waitOpen(std::chrono::milliseconds limit) const;

private:
    enum class Kind { Idle, SlowHeader, Announcer, NeverReads };
    struct Conn {
        Kind kind;
        int fd = -1;
        bool connected = false;
        bool reached = false;  // some connection of this slot has reached the server
        std::chrono::steady_clock::time_point nextSend{};
    };

    void openConn(size_t i);
    void closeConn(size_t i);
    void onConnected(Conn& c);
    void onReached(Conn& c);
    void countEstablished();
    void tick(std::chrono::steady_clock::time_point now);
    void run();

    const uint16_t port_;
    int epoll_ = -1;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> reopened_{0};
    std::atomic<size_t> open_{0};
    std::atomic<size_t> reached_{0};
    std::thread thread_;
};

// Raises this process's descriptor limit to its hard limit; throws when that is below `needed`.
void raiseDescriptorLimit(size_t needed);

}  // namespace zelk::testing
