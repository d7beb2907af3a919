#include "engine/bench/vless_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace zelk::engine::bench {
namespace {

constexpr size_t kReadBuffer = 1 << 20;

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Length of the VLESS request header at the front of p: 0 while incomplete, -1 when it is not
// one for this user.
long request_header_length(const uint8_t* p, size_t n, const std::array<uint8_t, 16>& user) {
    if (n < 18) return 0;
    if (p[0] != 0 || !std::equal(user.begin(), user.end(), p + 1)) return -1;
    size_t at = 18 + p[17];  // addons
    if (n < at + 4) return 0;
    at += 3;  // command, port
    switch (p[at++]) {
    case 1: at += 4; break;
    case 2:
        if (n < at + 1) return 0;
        at += 1 + p[at];
        break;
    case 3: at += 16; break;
    default: return -1;
    }
    return n < at ? 0 : static_cast<long>(at);
}

}  // namespace

VlessSink::VlessSink(SinkMode mode, std::array<uint8_t, 16> user, const std::filesystem::path& cert,
                     const std::filesystem::path& key)
    : mode_(mode), user_(user) {
    if (mode_ == SinkMode::Tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        ctx_ = ctx;
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("sink: TLS setup failed");
        }
        // Whole records per socket read, several at a time.
        SSL_CTX_set_read_ahead(ctx, 1);
        SSL_CTX_set_default_read_buffer_len(ctx, 16 * (16384 + 256 + 5));
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("sink: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

VlessSink::~VlessSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : connections_) shutdown(fd, SHUT_RDWR);
    }
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    close(listen_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void VlessSink::accept_loop() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) close(fd);
            return;
        }
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void VlessSink::wait_for(uint64_t total) {
    std::unique_lock lock(mutex_);
    target_ = total;
    while (received_.load() < total) reached_.wait_for(lock, std::chrono::milliseconds(100));
    target_ = UINT64_MAX;
}

std::string VlessSink::cipher() const {
    std::lock_guard lock(mutex_);
    return cipher_;
}

void VlessSink::count(uint64_t n) {
    if (received_.fetch_add(n) + n >= target_.load()) {
        std::lock_guard lock(mutex_);
        reached_.notify_all();
    }
}

bool VlessSink::read_some(void* ssl, int fd, uint8_t* buf, size_t size, size_t& n) {
    if (ssl) return SSL_read_ex(static_cast<SSL*>(ssl), buf, size, &n) == 1;
    const ssize_t got = recv(fd, buf, size, 0);
    n = got > 0 ? static_cast<size_t>(got) : 0;
    return got > 0;
}

void VlessSink::serve(int fd) {
    const pid_t tid = gettid();
    {
        std::lock_guard lock(mutex_);
        live_.push_back(tid);
    }
    SSL* ssl = nullptr;
    if (mode_ == SinkMode::Tls) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            release(fd);
            return;
        }
        std::lock_guard lock(mutex_);
        cipher_ = SSL_get_cipher_name(ssl);
    }

    std::vector<uint8_t> buf(kReadBuffer);
    size_t have = 0;
    bool header_done = mode_ == SinkMode::Raw;
    size_t n = 0;
    while (read_some(ssl, fd, buf.data() + have, buf.size() - have, n)) {
        if (!header_done) {
            have += n;
            const long header = request_header_length(buf.data(), have, user_);
            if (header < 0) break;
            if (header == 0) continue;
            header_done = true;
            // The response header: version 0, no addons.
            const uint8_t response[2] = {0, 0};
            if (ssl ? SSL_write(ssl, response, 2) != 2 : send(fd, response, 2, MSG_NOSIGNAL) != 2) break;
            n = have - static_cast<size_t>(header);
            have = 0;
        }
        count(n);
    }
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);
    }
    release(fd);
}

void VlessSink::release(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
    close(fd);
    live_.erase(std::find(live_.begin(), live_.end(), gettid()));
    finished_ns_ += thread_cpu_ns();
}

double VlessSink::cpu_seconds() const {
    // A live thread's time from the scheduler, so the threads themselves never read a clock.
    std::lock_guard lock(mutex_);
    int64_t ns = finished_ns_;
    for (pid_t tid : live_) {
        std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
        int64_t run = 0;
        in >> run;
        ns += run;
    }
    return static_cast<double>(ns) * 1e-9;
}

}  // namespace zelk::engine::bench
