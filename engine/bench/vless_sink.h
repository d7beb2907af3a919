#pragma once
// The bench's receiving end: a VLESS server that counts what it is sent and checks every byte
// of it against the bench's pattern (pattern.h), over TLS 1.3 on
// OpenSSL's libssl or over plain TCP, plus a raw counter for v2ray's freedom outbound. Each
// connection gets a thread of its own with blocking reads into a large buffer, and over TLS a
// second one that does the receiving while the first decrypts, so that the sink is not what a
// client under measurement waits for; its CPU time is kept so the bench can show how busy it was. Bench code only: the engine itself never links libssl.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::engine::bench {

enum class SinkMode {
    Tls,    // VLESS over TLS 1.3: the request header is checked, the response header sent
    Plain,  // the same over plain TCP
    Raw,    // no header at all: every byte counts (what v2ray's freedom outbound forwards)
};

class VlessSink {
public:
    // Tls needs the certificate and key files (PEM); user is the one user id accepted.
    VlessSink(SinkMode mode, std::array<uint8_t, 16> user, const std::filesystem::path& cert = {},
              const std::filesystem::path& key = {});
    ~VlessSink();
    VlessSink(const VlessSink&) = delete;
    VlessSink& operator=(const VlessSink&) = delete;

    uint16_t port() const { return port_; }
    // Bytes received after the request header, over all connections so far; each of them was
    // checked against the pattern.
    uint64_t received() const { return received_.load(); }
    // The first byte that was not the pattern's ("" while every byte was): which connection,
    // where in its stream.
    std::string fault() const;
    // Blocks until received() reaches total (true) or a byte was not the pattern's (false).
    bool wait_for(uint64_t total);
    // CPU time the connection threads have used so far.
    double cpu_seconds() const;
    // The TLS suite of the latest connection ("" before one, or without TLS).
    std::string cipher() const;

private:
    void accept_loop();
    void serve(int fd);
    // Reads from the connection; false at its end.
    bool read_some(void* ssl, int fd, uint8_t* buf, size_t size, size_t& n);
    void count(uint64_t n);
    // Checks a connection's bytes from offset on; false (and the fault kept) when they differ.
    bool check(int connection, uint64_t offset, const uint8_t* data, size_t n);
    // Forgets and closes a connection.
    void release(int fd);
    // The calling thread's CPU time counts towards the sink's from now on, or stops counting.
    void track_thread();
    void untrack_thread();

    SinkMode mode_;
    std::array<uint8_t, 16> user_;
    void* ctx_ = nullptr;          // SSL_CTX
    void* pipe_method_ = nullptr;  // BIO_METHOD of the receive thread's pipe
    int listen_fd_ = -1;
    uint16_t port_ = 0;

    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> target_{UINT64_MAX};
    mutable std::mutex mutex_;  // guards what follows and the wake-up
    std::condition_variable reached_;
    std::vector<int> connections_;
    std::vector<std::thread> threads_;
    std::vector<pid_t> live_;  // connection threads still running
    int64_t finished_ns_ = 0;  // CPU time of those that ended
    std::string cipher_;
    std::string fault_;
    int connections_seen_ = 0;
    bool stopping_ = false;
    std::thread acceptor_;
};

}  // namespace zelk::engine::bench
