#include "engine/bench/tun_far_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/bench/pattern.h"
#include "engine/bench/vless_header.h"
#include "common/encoding/encoding.h"
#include "engine/src/reality/record.h"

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

// The traffic secrets of one session, as OpenSSL's key log hands them over during the handshake.
struct TrafficSecrets {
    std::vector<uint8_t> client, server;  // client to server (read here), server to client (written)
};

void log_secret(const SSL* ssl, const char* line) {
    auto* secrets = static_cast<TrafficSecrets*>(SSL_get_app_data(ssl));
    std::istringstream in(line);
    std::string label, random, hex;
    if (!secrets || !(in >> label >> random >> hex)) return;
    std::vector<uint8_t>* to = label == "CLIENT_TRAFFIC_SECRET_0"   ? &secrets->client
                               : label == "SERVER_TRAFFIC_SECRET_0" ? &secrets->server
                                                                    : nullptr;
    if (!to) return;
    *to = encoding::hexDecode(hex).value_or(std::vector<uint8_t>{});
}

// One TLS session carried by two gateway threads, one reading and one writing, side by side as
// in a server whose connection reads and writes at once. OpenSSL's SSL object allows one call at
// a time, so SSL_read and SSL_write would share a lock and each direction would wait for the
// other's system calls; after OpenSSL's handshake the session's records are therefore sealed
// and opened here, each direction with its own record cipher. A read takes what the socket
// holds (up to 256 KiB) and opens every whole record in it; a write seals its bytes into full
// records and sends them in one go.
class TlsStream final : public t::PacketStream {
public:
    TlsStream(int fd, const TrafficSecrets& secrets)
        : fd_(fd),
          opener_(reality::traffic_keys_from_secret(kSuite, secrets.client)),
          sealer_(reality::traffic_keys_from_secret(kSuite, secrets.server)),
          in_(kReadChunk + reality::kRecordHeaderSize + reality::kMaxCiphertextFragment) {}
    ~TlsStream() override { ::close(fd_); }

    size_t read(uint8_t* buf, size_t size) override {
        size_t out = 0;
        while (!closed_) {
            // Content opened earlier first, as much as fits.
            const size_t n = std::min(size - out, opened_.size());
            std::memcpy(buf + out, opened_.data(), n);
            opened_ = opened_.subspan(n);
            out += n;
            if (out == size) return out;
            if (start_ + reality::kRecordHeaderSize <= end_) {
                uint8_t* record = in_.data() + start_;
                const size_t body = (size_t{record[3]} << 8) | record[4];
                if (record[0] != reality::kContentApplicationData || body > reality::kMaxCiphertextFragment)
                    return broken(out);
                if (start_ + reality::kRecordHeaderSize + body <= end_) {
                    auto opened = opener_.open({record, reality::kRecordHeaderSize},
                                               {record + reality::kRecordHeaderSize, body});
                    if (!opened) return broken(out);
                    start_ += reality::kRecordHeaderSize + body;
                    // The client's alert closes the stream after what came before it.
                    if (opened->content_type == reality::kContentAlert) closed_ = true;
                    else if (opened->content_type != reality::kContentApplicationData) return broken(out);
                    else opened_ = opened->data;
                    continue;
                }
            }
            if (out > 0) return out;
            // Whole records are gone: what is left of a record moves to the front.
            std::memmove(in_.data(), in_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            const ssize_t got = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
            if (got <= 0) return 0;
            end_ += static_cast<size_t>(got);
        }
        return out;
    }

    bool write(const uint8_t* data, size_t size) override {
        sealed_.clear();
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(reality::kMaxPlaintextFragment, size - done);
            if (!sealer_.seal(reality::kContentApplicationData, {data + done, n}, sealed_)) return false;
            done += n;
        }
        for (size_t done = 0; done < sealed_.size();) {
            const ssize_t w = ::send(fd_, sealed_.data() + done, sealed_.size() - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    static constexpr reality::CipherSuite kSuite = reality::CipherSuite::Aes128GcmSha256;
    static constexpr size_t kReadChunk = 256 * 1024;

    // What was opened before the fault still goes out; the stream ends at the next read.
    size_t broken(size_t out) {
        ::shutdown(fd_, SHUT_RDWR);
        closed_ = true;
        return out;
    }

    int fd_;
    reality::RecordCipher opener_, sealer_;
    std::vector<uint8_t> in_;  // bytes from the socket: whole records from start_, then part of one up to end_
    size_t start_ = 0, end_ = 0;
    std::span<const uint8_t> opened_;  // content opened in place in in_, not yet handed out
    bool closed_ = false;              // the client's alert came, or a record was not genuine
    std::vector<uint8_t> sealed_;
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
    // No session tickets: nothing is written outside the data path. One suite, whose records
    // TlsStream seals and opens itself with the secrets the key log hands over. No read-ahead:
    // OpenSSL reads no byte past the records it opens, so the rest of the stream is TlsStream's.
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1) throw std::runtime_error("far end: no AES-128-GCM");
    SSL_CTX_set_keylog_callback(ctx, log_secret);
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

void OwnVlessServer::serve_plain(int fd) { serve_stream(t::socket_stream(fd)); }

void OwnVlessServer::serve_tls(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    TrafficSecrets secrets;
    SSL_set_app_data(ssl, &secrets);
    SSL_set_fd(ssl, fd);
    // Without read-ahead OpenSSL has read no byte past the client's Finished: the stream's
    // records from here on are TlsStream's.
    const bool shook = SSL_accept(ssl) == 1 && !secrets.client.empty() && !secrets.server.empty() && !SSL_has_pending(ssl);
    if (shook) cipher_ = SSL_get_cipher_name(ssl);
    ERR_clear_error();
    SSL_free(ssl);  // the socket stays open: SSL_set_fd's BIO does not close it
    if (!shook) return (void)::close(fd);
    serve_stream(std::make_shared<TlsStream>(fd, secrets));
}

void OwnVlessServer::serve_stream(std::shared_ptr<t::PacketStream> stream) {
    std::vector<uint8_t> head(65536);
    size_t have = 0;
    long header = 0;
    while (header == 0) {
        const size_t n = have < head.size() ? stream->read(head.data() + have, head.size() - have) : 0;
        if (n == 0) return;
        have += n;
        header = request_header_length(head.data(), have);
    }
    const uint8_t response[2] = {0, 0};
    if (header < 0 || !stream->write(response, 2)) return;
    handler_(std::move(stream), std::vector<uint8_t>(head.begin() + header, head.begin() + static_cast<long>(have)));
}

}  // namespace zelk::engine::bench
