#include "engine/bench/tun_far_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/bench/pattern.h"
#include "engine/bench/vless_header.h"

namespace zelk::engine::bench {
namespace {

namespace t = zelk::engine::testing;

sockaddr_in address_of(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
}

int listen_on(int type, const std::string& ip, uint16_t port) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto a = address_of(ip, port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind " + ip);
    if (type == SOCK_STREAM) ::listen(s, 16);
    return s;
}

// A detached thread with a name (at most 15 characters).
template <class F>
void spawn(const char* name, F f) {
    std::thread th(std::move(f));
    pthread_setname_np(th.native_handle(), name);
    th.detach();
}

// One TLS session carried by two gateway threads, one reading and one writing. OpenSSL allows
// one call at a time per session, so each call holds the lock; the socket is non-blocking, so
// no call waits while holding it.
class TlsStream final : public t::PacketStream {
public:
    TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
    ~TlsStream() override {
        SSL_free(ssl_);
        ::close(fd_);
    }

    size_t read(uint8_t* buf, size_t size) override {
        for (;;) {
            size_t n = 0;
            int err = 0;
            {
                std::lock_guard lock(mu_);
                if (SSL_read_ex(ssl_, buf, size, &n) == 1) return n;
                err = SSL_get_error(ssl_, 0);
                ERR_clear_error();
            }
            if (!wait_for(err)) return 0;
        }
    }

    bool write(const uint8_t* data, size_t size) override {
        for (size_t done = 0; done < size;) {
            size_t n = 0;
            int err = 0;
            {
                std::lock_guard lock(mu_);
                if (SSL_write_ex(ssl_, data + done, size - done, &n) == 1) {
                    done += n;
                    continue;
                }
                err = SSL_get_error(ssl_, 0);
                ERR_clear_error();
            }
            if (!wait_for(err)) return false;
        }
        return true;
    }

    void shutdown() override {
        down_ = true;
        ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Waits until the socket can do what OpenSSL asked for; false when the stream is over.
    bool wait_for(int err) {
        short events = 0;
        if (err == SSL_ERROR_WANT_READ) events = POLLIN;
        else if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        else return false;
        while (!down_) {
            pollfd p{fd_, events, 0};
            if (::poll(&p, 1, 100) != 0) return !down_;
        }
        return false;
    }

    SSL* ssl_;
    int fd_;
    std::mutex mu_;
    std::atomic<bool> down_ = false;
};

}  // namespace

HostServices::HostServices(const t::FarNamespace& far) {
    far.inside([&] {
        tcp_sink_ = listen_on(SOCK_STREAM, "0.0.0.0", kSinkPort);
        tcp_source_ = listen_on(SOCK_STREAM, "0.0.0.0", kSourcePort);
        udp_ = listen_on(SOCK_DGRAM, "0.0.0.0", kUdpSinkPort);
        echo_ = listen_on(SOCK_STREAM, "0.0.0.0", kEchoPort);
        const int size = 8 << 20;
        setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    });
    spawn("svc-sink", [this] {
        for (int c; (c = ::accept4(tcp_sink_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            spawn("svc-sink", [this, c] {
                std::vector<uint8_t> buf(1 << 20);
                StreamCheck check;
                for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
                    if (!check.feed({buf.data(), static_cast<size_t>(n)})) {
                        fail("TCP sink: " + check.fault());
                        break;
                    }
                    sunk += static_cast<uint64_t>(n);
                }
                ::close(c);
            });
        }
    });
    spawn("svc-source", [this] {
        for (int c; (c = ::accept4(tcp_source_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            spawn("svc-source", [this, c] {
                send_pattern(c, source_bytes);
                ::close(c);
            });
        }
    });
    spawn("svc-udp", [this] {
        std::vector<uint8_t> buf(65536);
        for (ssize_t n; (n = ::recv(udp_, buf.data(), buf.size(), 0)) >= 0;) {
            if (Pattern::get().block_of({buf.data(), static_cast<size_t>(n)})) ++datagrams;
            else fail("UDP sink: a datagram of " + std::to_string(n) + " bytes is none the bench sent");
        }
    });
    spawn("svc-echo", [this] {
        for (int c; (c = ::accept4(echo_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            spawn("svc-echo", [c] {
                const int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                std::vector<char> buf(65536);
                for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
                    ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
                }
                ::close(c);
            });
        }
    });
}

std::string HostServices::fault() const {
    std::lock_guard lock(mu_);
    return fault_;
}

void HostServices::fail(const std::string& what) {
    std::lock_guard lock(mu_);
    if (fault_.empty()) fault_ = what;
}

bool send_pattern(int fd, uint64_t total) {
    constexpr uint64_t kWrite = 256 * 1024;
    for (uint64_t sent = 0; sent < total;) {
        // A slice never crosses the end of the pattern's period.
        const uint64_t n = std::min({kWrite, total - sent, Pattern::kPeriod - sent % Pattern::kPeriod});
        const auto slice = Pattern::get().at(sent, static_cast<size_t>(n));
        const ssize_t w = ::send(fd, slice.data(), slice.size(), MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<uint64_t>(w);
    }
    return true;
}

BareFarEnd::BareFarEnd(const t::FarNamespace& far, t::PacketGateway& gateway, uint16_t port) {
    far.inside([&] { listen_fd_ = listen_on(SOCK_STREAM, t::kFarVeth, port); });
    spawn("far-bare", [this, &gateway] {
        for (int c; (c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            gateway.serve(t::socket_stream(c));
        }
    });
}

OwnVlessServer::OwnVlessServer(const t::FarNamespace& far, t::PacketGateway& gateway, uint16_t port,
                               const std::filesystem::path& cert, const std::filesystem::path& key)
    : handler_([&gateway](auto stream, auto leftover) { gateway.serve(std::move(stream), std::move(leftover)); }),
      port_(port) {
    set_up_tls(cert, key);
    far.inside([&] { listen_fd_ = listen_on(SOCK_STREAM, t::kFarVeth, port); });
    spawn(ctx_ ? "far-tls" : "far-plain", [this] { accept_loop(); });
}

OwnVlessServer::OwnVlessServer(Handler handler, const std::filesystem::path& cert, const std::filesystem::path& key)
    : handler_(std::move(handler)) {
    set_up_tls(cert, key);
    listen_fd_ = listen_on(SOCK_STREAM, "127.0.0.1", 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    spawn(ctx_ ? "far-tls" : "far-plain", [this] { accept_loop(); });
}

void OwnVlessServer::set_up_tls(const std::filesystem::path& cert, const std::filesystem::path& key) {
    if (cert.empty()) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("far end: TLS set-up failed");
    }
    // No session tickets: nothing is written outside the data path. Partial writes, so a full
    // socket hands back what went instead of holding the rest.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 16 * (16384 + 256 + 5));
    ctx_ = ctx;
}

std::string OwnVlessServer::cipher() const { return cipher_.load(); }

void OwnVlessServer::accept_loop() {
    for (int c; (c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (ctx_) serve_tls(c);
        else serve_plain(c);
    }
}

void OwnVlessServer::serve_plain(int fd) {
    std::vector<uint8_t> head(65536);
    size_t have = 0;
    long header = 0;
    while (header == 0) {
        const ssize_t n = ::read(fd, head.data() + have, head.size() - have);
        if (n <= 0) return (void)::close(fd);
        have += static_cast<size_t>(n);
        header = request_header_length(head.data(), have);
    }
    const uint8_t response[2] = {0, 0};
    if (header < 0 || ::send(fd, response, 2, MSG_NOSIGNAL) != 2) return (void)::close(fd);
    handler_(t::socket_stream(fd), std::vector<uint8_t>(head.begin() + header, head.begin() + static_cast<long>(have)));
}

void OwnVlessServer::serve_tls(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    auto refuse = [&] {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1) return refuse();
    cipher_ = SSL_get_cipher_name(ssl);
    std::vector<uint8_t> head(65536);
    size_t have = 0;
    long header = 0;
    while (header == 0) {
        size_t n = 0;
        if (SSL_read_ex(ssl, head.data() + have, head.size() - have, &n) != 1) return refuse();
        have += n;
        header = request_header_length(head.data(), have);
    }
    const uint8_t response[2] = {0, 0};
    if (header < 0 || SSL_write(ssl, response, 2) != 2) return refuse();
    handler_(std::make_shared<TlsStream>(ssl, fd),
             std::vector<uint8_t>(head.begin() + header, head.begin() + static_cast<long>(have)));
}

}  // namespace zelk::engine::bench
