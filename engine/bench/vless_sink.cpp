#include "engine/bench/vless_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <fstream>
#include <stdexcept>

#include "engine/bench/pattern.h"
#include "engine/bench/vless_header.h"

namespace zelk::engine::bench {
namespace {

constexpr size_t kReadBuffer = 1 << 20;

int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Bulk data wakes the sink once per 64 KiB rather than per segment, so that a client sending
// small writes does not pay for a wake-up of the sink with each one; a receive that waited 2 ms
// takes whatever is there (the tail of a run).
void batch_reads(int fd) {
    const int lowat = 64 * 1024;
    const timeval wait{0, 2000};
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Socket bytes handed from the thread that receives them to the thread that decrypts them, so
// that the kernel's receive work and OpenSSL's run on two cores: a TLS record layer cannot
// decrypt one connection's records in parallel, but it need not also do the receiving.
class Pipe {
public:
    static constexpr size_t kChunk = 256 * 1024;
    static constexpr size_t kChunksInFlight = 8;

    // The receiving side, on its own thread; ends with the connection.
    void receive_from(int fd) {
        for (;;) {
            Chunk chunk = spare_chunk();
            ssize_t got;
            do {
                got = recv(fd, chunk.data.get(), kChunk, 0);
            } while (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
            std::unique_lock lock(mutex_);
            if (got <= 0) {
                ended_ = true;
                changed_.notify_all();
                return;
            }
            chunk.size = static_cast<size_t>(got);
            changed_.wait(lock, [&] { return full_.size() < kChunksInFlight || stopped_; });
            if (stopped_) return;
            full_.push_back(std::move(chunk));
            changed_.notify_all();
        }
    }

    // The decrypting side is done: the receiving side stops too.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    // The BIO read: what was received, in order; 0 at the end.
    size_t read(uint8_t* out, size_t len) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || ended_; });
        if (full_.empty()) return 0;
        Chunk& front = full_.front();  // only this side removes chunks, so it stays put
        lock.unlock();
        const size_t n = std::min(len, front.size - offset_);
        std::memcpy(out, front.data.get() + offset_, n);
        offset_ += n;
        if (offset_ == front.size) {
            lock.lock();
            offset_ = 0;
            spare_.push_back(std::move(front));
            full_.pop_front();
            changed_.notify_all();
        }
        return n;
    }

private:
    struct Chunk {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
    };
    Chunk spare_chunk() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return Chunk{std::make_unique_for_overwrite<uint8_t[]>(kChunk), 0};
        Chunk c = std::move(spare_.back());
        spare_.pop_back();
        return c;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Chunk> full_;
    std::vector<Chunk> spare_;
    size_t offset_ = 0;  // into full_.front(), reader side only
    bool ended_ = false;
    bool stopped_ = false;
};

int pipe_read(BIO* bio, char* out, size_t len, size_t* got) {
    *got = static_cast<Pipe*>(BIO_get_data(bio))->read(reinterpret_cast<uint8_t*>(out), len);
    return *got > 0 ? 1 : 0;
}

long pipe_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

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
        BIO_METHOD* pipe = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sink pipe");
        BIO_meth_set_read_ex(pipe, pipe_read);
        BIO_meth_set_ctrl(pipe, pipe_ctrl);
        pipe_method_ = pipe;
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
    if (pipe_method_) BIO_meth_free(static_cast<BIO_METHOD*>(pipe_method_));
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

bool VlessSink::wait_for(uint64_t total) {
    std::unique_lock lock(mutex_);
    target_ = total;
    while (received_.load() < total && fault_.empty()) reached_.wait_for(lock, std::chrono::milliseconds(100));
    target_ = UINT64_MAX;
    return fault_.empty();
}

std::string VlessSink::cipher() const {
    std::lock_guard lock(mutex_);
    return cipher_;
}

std::string VlessSink::fault() const {
    std::lock_guard lock(mutex_);
    return fault_;
}

bool VlessSink::check(int connection, uint64_t offset, const uint8_t* data, size_t n) {
    const auto differs = Pattern::get().first_difference(offset, {data, n});
    if (!differs) return true;
    std::lock_guard lock(mutex_);
    if (fault_.empty()) {
        fault_ = "connection " + std::to_string(connection) + ": byte " + std::to_string(*differs) +
                 " of the stream is not the pattern's";
    }
    reached_.notify_all();
    return false;
}

void VlessSink::count(uint64_t n) {
    if (received_.fetch_add(n) + n >= target_.load()) {
        std::lock_guard lock(mutex_);
        reached_.notify_all();
    }
}

bool VlessSink::read_some(void* ssl, int fd, uint8_t* buf, size_t size, size_t& n) {
    for (;;) {
        // A receive time-out with nothing read (see batch_reads) is no error: read again.
        if (ssl) {
            if (SSL_read_ex(static_cast<SSL*>(ssl), buf, size, &n) == 1) return true;
            if (SSL_get_error(static_cast<SSL*>(ssl), 0) != SSL_ERROR_WANT_READ) return false;
            continue;
        }
        const ssize_t got = recv(fd, buf, size, 0);
        if (got > 0) {
            n = static_cast<size_t>(got);
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    }
}

void VlessSink::track_thread() {
    std::lock_guard lock(mutex_);
    live_.push_back(gettid());
}

void VlessSink::untrack_thread() {
    std::lock_guard lock(mutex_);
    live_.erase(std::find(live_.begin(), live_.end(), gettid()));
    finished_ns_ += thread_cpu_ns();
}

void VlessSink::serve(int fd) {
    track_thread();
    int connection = 0;
    {
        std::lock_guard lock(mutex_);
        connection = ++connections_seen_;
    }
    SSL* ssl = nullptr;
    Pipe pipe;
    std::thread receiver;
    if (mode_ == SinkMode::Tls) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            release(fd);
            untrack_thread();
            return;
        }
        std::lock_guard lock(mutex_);
        cipher_ = SSL_get_cipher_name(ssl);
    }

    std::vector<uint8_t> buf(kReadBuffer);
    size_t have = 0;
    bool header_done = mode_ == SinkMode::Raw;
    if (header_done) batch_reads(fd);
    size_t n = 0;
    uint64_t offset = 0;  // of the stream after the request header
    while (read_some(ssl, fd, buf.data() + have, buf.size() - have, n)) {
        const uint8_t* data = buf.data();
        if (!header_done) {
            have += n;
            const long header = request_header_length(buf.data(), have, &user_);
            if (header < 0) break;
            if (header == 0) continue;
            header_done = true;
            batch_reads(fd);
            if (ssl) {
                // From here on a thread of its own receives, and this one decrypts.
                BIO* bio = BIO_new(static_cast<BIO_METHOD*>(pipe_method_));
                BIO_set_data(bio, &pipe);
                BIO_set_init(bio, 1);
                SSL_set0_rbio(ssl, bio);
                receiver = std::thread([this, &pipe, fd] {
                    track_thread();
                    pipe.receive_from(fd);
                    untrack_thread();
                });
            }
            // The response header: version 0, no addons.
            const uint8_t response[2] = {0, 0};
            if (ssl ? SSL_write(ssl, response, 2) != 2 : send(fd, response, 2, MSG_NOSIGNAL) != 2) break;
            n = have - static_cast<size_t>(header);
            data = buf.data() + header;
            have = 0;
        }
        // A stream that went wrong stays wrong: the connection ends and its bytes stop counting,
        // so the run waits in vain and the fault is reported.
        if (!check(connection, offset, data, n)) break;
        offset += n;
        count(n);
    }
    if (receiver.joinable()) {
        pipe.stop();
        shutdown(fd, SHUT_RDWR);
        receiver.join();
    }
    if (ssl) {
        ERR_clear_error();
        SSL_free(ssl);
    }
    release(fd);
    untrack_thread();
}

void VlessSink::release(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
    close(fd);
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
