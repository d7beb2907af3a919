#include "engine/bench/tun_far_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <sstream>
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
    to->clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        to->push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
}

constexpr size_t kRecordHeader = 5, kTag = 16, kMaxFragment = 16384;
constexpr uint8_t kApplicationData = 23, kAlert = 21;

// One direction of TLS_AES_128_GCM_SHA256 records: its key, its IV and its record counter.
class RecordCipher {
public:
    RecordCipher(const std::vector<uint8_t>& secret, bool seal) : ctx_(EVP_CIPHER_CTX_new()) {
        uint8_t key[16];
        expand(secret, "key", key, sizeof key);
        expand(secret, "iv", iv_, sizeof iv_);
        const int ok = seal ? EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr)
                            : EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key, nullptr);
        if (ok != 1) throw std::runtime_error("far end: AES-GCM set-up failed");
    }
    ~RecordCipher() { EVP_CIPHER_CTX_free(ctx_); }
    // A record the handshake's library opened with these keys.
    void skip() { ++sequence_; }
    RecordCipher(const RecordCipher&) = delete;
    RecordCipher& operator=(const RecordCipher&) = delete;

    // Seals plain and its content type into out: the record's header, then ciphertext and tag.
    void seal(const uint8_t* plain, size_t n, uint8_t type, uint8_t* out) {
        const size_t body = n + 1 + kTag;
        const uint8_t header[kRecordHeader] = {kApplicationData, 3, 3, static_cast<uint8_t>(body >> 8),
                                               static_cast<uint8_t>(body)};
        std::memcpy(out, header, kRecordHeader);
        int len = 0;
        next_nonce();
        EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_);
        EVP_EncryptUpdate(ctx_, nullptr, &len, header, kRecordHeader);
        EVP_EncryptUpdate(ctx_, out + kRecordHeader, &len, plain, static_cast<int>(n));
        EVP_EncryptUpdate(ctx_, out + kRecordHeader + n, &len, &type, 1);
        EVP_EncryptFinal_ex(ctx_, out + kRecordHeader + n + 1, &len);
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTag, out + kRecordHeader + n + 1);
    }

    // Opens the record at record (header included, body bytes after it) into out, which has room
    // for body - kTag bytes (it may be record + kRecordHeader). The content's length and its type,
    // or nullopt when the record is not genuine.
    std::optional<std::pair<size_t, uint8_t>> open(const uint8_t* record, size_t body, uint8_t* out) {
        uint8_t tag[kTag];
        std::memcpy(tag, record + kRecordHeader + body - kTag, kTag);
        int len = 0;
        next_nonce();
        EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce_);
        EVP_DecryptUpdate(ctx_, nullptr, &len, record, kRecordHeader);
        EVP_DecryptUpdate(ctx_, out, &len, record + kRecordHeader, static_cast<int>(body - kTag));
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTag, tag);
        if (EVP_DecryptFinal_ex(ctx_, out + body - kTag, &len) != 1) return std::nullopt;
        // The content ends at its type, the last byte that is not padding.
        size_t n = body - kTag;
        while (n > 0 && out[n - 1] == 0) --n;
        if (n == 0) return std::nullopt;
        return std::pair{n - 1, out[n - 1]};
    }

private:
    // HKDF-Expand-Label(secret, label, "", size) with SHA-256, for size up to one hash's length.
    static void expand(const std::vector<uint8_t>& secret, const std::string& label, uint8_t* out, size_t size) {
        const std::string full = "tls13 " + label;
        std::vector<uint8_t> info = {0, static_cast<uint8_t>(size), static_cast<uint8_t>(full.size())};
        info.insert(info.end(), full.begin(), full.end());
        info.push_back(0);  // no context
        info.push_back(1);  // the first block of the expansion
        uint8_t block[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(), block, &len);
        std::memcpy(out, block, size);
    }

    void next_nonce() {
        std::memcpy(nonce_, iv_, sizeof nonce_);
        for (int i = 0; i < 8; ++i) nonce_[11 - i] ^= static_cast<uint8_t>(sequence_ >> (8 * i));
        ++sequence_;
    }

    EVP_CIPHER_CTX* ctx_;
    uint8_t iv_[12] = {}, nonce_[12] = {};
    uint64_t sequence_ = 0;
};

// One TLS session carried by two gateway threads, one reading and one writing, side by side as
// in a server whose connection reads and writes at once. OpenSSL's SSL object allows one call at
// a time, so SSL_read and SSL_write would share a lock and each direction would wait for the
// other's system calls; after OpenSSL's handshake the session's records are therefore sealed
// and opened here, each direction with its own keys and counter. A read takes what the socket
// holds (up to 256 KiB) and opens every whole record in it; a write seals its bytes into full
// records and sends them in one go.
class TlsStream final : public t::PacketStream {
public:
    // records_read: the client's application records OpenSSL opened already.
    TlsStream(int fd, const TrafficSecrets& secrets, uint64_t records_read)
        : fd_(fd), opener_(secrets.client, false), sealer_(secrets.server, true), in_(kReadChunk + kMaxRecord) {
        for (uint64_t i = 0; i < records_read; ++i) opener_.skip();
    }
    ~TlsStream() override { ::close(fd_); }

    size_t read(uint8_t* buf, size_t size) override {
        while (!closed_) {
            size_t out = 0;
            // Content opened in place earlier that did not fit then.
            if (!opened_.empty()) {
                out = std::min(size, opened_.size());
                std::memcpy(buf, opened_.data(), out);
                opened_ = opened_.subspan(out);
                if (!opened_.empty()) return out;
                start_ = opened_end_;
            }
            while (end_ - start_ >= kRecordHeader) {
                const uint8_t* record = in_.data() + start_;
                const size_t body = (size_t{record[3]} << 8) | record[4];
                if (record[0] != kApplicationData || body <= kTag || body > kMaxRecord - kRecordHeader) return broken();
                if (end_ - start_ < kRecordHeader + body) break;
                // Straight into the caller's buffer when the record fits, else in place.
                const bool fits = size - out >= body - kTag;
                uint8_t* to = fits ? buf + out : in_.data() + start_ + kRecordHeader;
                const auto content = opener_.open(record, body, to);
                if (!content) return broken();
                if (content->second == kAlert) {
                    // The client closes: the stream ends after what came before it.
                    closed_ = true;
                    return out;
                }
                if (content->second != kApplicationData) return broken();
                if (fits) {
                    out += content->first;
                    start_ += kRecordHeader + body;
                    continue;
                }
                opened_ = {to, content->first};
                opened_end_ = start_ + kRecordHeader + body;
                if (out > 0) return out;  // served on the next call
                break;
            }
            if (out > 0) return out;
            if (!opened_.empty()) continue;
            // Whole records are gone: what is left of a record moves to the front.
            std::memmove(in_.data(), in_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
            const ssize_t n = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
            if (n <= 0) return 0;
            end_ += static_cast<size_t>(n);
        }
        return 0;
    }

    bool write(const uint8_t* data, size_t size) override {
        sealed_.resize(size + (size / kMaxFragment + 1) * (kRecordHeader + 1 + kTag));
        size_t at = 0;
        for (size_t done = 0; done < size;) {
            const size_t n = std::min(kMaxFragment, size - done);
            sealer_.seal(data + done, n, kApplicationData, sealed_.data() + at);
            at += kRecordHeader + n + 1 + kTag;
            done += n;
        }
        for (size_t done = 0; done < at;) {
            const ssize_t w = ::send(fd_, sealed_.data() + done, at - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }

    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    static constexpr size_t kReadChunk = 256 * 1024, kMaxRecord = kRecordHeader + kMaxFragment + 256;

    size_t broken() {
        ::shutdown(fd_, SHUT_RDWR);
        return 0;
    }

    int fd_;
    RecordCipher opener_, sealer_;
    std::vector<uint8_t> in_;  // bytes from the socket: whole records from start_, then part of one up to end_
    size_t start_ = 0, end_ = 0;
    std::span<const uint8_t> opened_;  // content opened in place, not yet handed out
    size_t opened_end_ = 0;            // where the record it came from ends in in_
    bool closed_ = false;              // the client's alert came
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
    TrafficSecrets secrets;
    SSL_set_app_data(ssl, &secrets);
    SSL_set_fd(ssl, fd);
    auto refuse = [&] {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1 || secrets.client.empty() || secrets.server.empty()) return refuse();
    cipher_ = SSL_get_cipher_name(ssl);
    std::vector<uint8_t> head(65536);
    size_t have = 0;
    long header = 0;
    uint64_t records = 0;  // each read that starts with nothing pending opens one record
    while (header == 0 || SSL_pending(ssl) > 0) {
        if (SSL_pending(ssl) == 0) ++records;
        size_t n = 0;
        if (have == head.size() || SSL_read_ex(ssl, head.data() + have, head.size() - have, &n) != 1) return refuse();
        have += n;
        if (header == 0) header = request_header_length(head.data(), have);
    }
    // OpenSSL holds no byte of the stream past the records it opened.
    if (header < 0 || SSL_has_pending(ssl)) return refuse();
    SSL_set_app_data(ssl, nullptr);
    SSL_free(ssl);  // the socket stays open: SSL_set_fd's BIO does not close it
    auto stream = std::make_shared<TlsStream>(fd, secrets, records);
    const uint8_t response[2] = {0, 0};
    if (!stream->write(response, 2)) return;
    handler_(std::move(stream), std::vector<uint8_t>(head.begin() + header, head.begin() + static_cast<long>(have)));
}

}  // namespace zelk::engine::bench
