#include "engine/tests/tunnel/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zelk::engine::testing {

void IpFramer::feed(const uint8_t* data, size_t n) {
    if (start_ > 0 && start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

std::vector<uint8_t> IpFramer::next() {
    const size_t have = buf_.size() - start_;
    if (have < 4) return {};
    const uint8_t* p = buf_.data() + start_;
    size_t len = 0;
    if ((p[0] >> 4) == 4) len = (size_t{p[2]} << 8) | p[3];
    else if ((p[0] >> 4) == 6 && have >= 6) len = ((size_t{p[4]} << 8) | p[5]) + 40;
    else return {};
    if (len < 20 || have < len) return {};
    std::vector<uint8_t> out(p, p + len);
    start_ += len;
    if (start_ > (1 << 20)) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return out;
}

namespace {

class SocketStream final : public PacketStream {
public:
    explicit SocketStream(int fd) : fd_(fd) {
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~SocketStream() override { ::close(fd_); }
    size_t read(uint8_t* buf, size_t size) override {
        const ssize_t n = ::read(fd_, buf, size);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    bool write(const uint8_t* data, size_t size) override {
        for (size_t done = 0; done < size;) {
            const ssize_t w = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        return true;
    }
    void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

private:
    int fd_;
};

// Packets read from the device in one go at most: the largest packet always fits after them.
constexpr size_t kDeviceBatch = 256 * 1024;
constexpr size_t kMaxPacket = 65535;

void name_thread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

}  // namespace

std::shared_ptr<PacketStream> socket_stream(int fd) { return std::make_shared<SocketStream>(fd); }

PacketGateway::PacketGateway(const FarNamespace& far) {
    far.inside([this] {
        tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun_fd_ < 0) throw std::runtime_error("gateway: no /dev/net/tun");
        ifreq req{};
        std::strncpy(req.ifr_name, "far0", IFNAMSIZ - 1);
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(tun_fd_, TUNSETIFF, &req) != 0) throw std::runtime_error("gateway: TUNSETIFF failed");
        // Reads take what the device holds and stop when it is empty.
        fcntl(tun_fd_, F_SETFL, fcntl(tun_fd_, F_GETFL) | O_NONBLOCK);
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 8) != 0) {
            throw std::runtime_error("gateway: cannot listen");
        }
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    });
    auto must = [](int rc, const char* what) {
        if (rc != 0) throw std::runtime_error(std::string("gateway set-up failed: ") + what);
    };
    must(far.run({"ip", "addr", "add", std::string(kTestHost) + "/24", "dev", "far0"}), "address");
    // A queue that rides out the device thread's wake-ups on a busy machine (see the stand-in
    // wintun.dll's device queue).
    must(far.run({"ip", "link", "set", "far0", "up", "txqueuelen", "8192"}), "link");
    must(far.run({"ip", "route", "add", "10.0.0.0/24", "dev", "far0"}), "route");
    acceptor_ = std::thread([this] { accept_loop(); });
    name_thread(acceptor_, "gw-accept");
    device_ = std::thread([this] { device_loop(); });
    name_thread(device_, "gw-device");
}

PacketGateway::~PacketGateway() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mu_);
        if (current_) current_->shutdown();
    }
    acceptor_.join();
    device_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
    ::close(listen_fd_);
    ::close(tun_fd_);
}

GatewayCounts PacketGateway::counts() {
    std::lock_guard lock(mu_);
    return counts_;
}

void PacketGateway::accept_loop() {
    while (!stopping_) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        serve(socket_stream(fd));
    }
}

void PacketGateway::serve(std::shared_ptr<PacketStream> stream, std::vector<uint8_t> leftover) {
    std::lock_guard lock(mu_);
    if (current_) current_->shutdown();
    current_ = stream;
    ++counts_.connections;
    connections_.emplace_back([this, stream = std::move(stream), rest = std::move(leftover)]() mutable {
        connection_loop(std::move(stream), std::move(rest));
    });
    name_thread(connections_.back(), "gw-connection");
}

void PacketGateway::connection_loop(std::shared_ptr<PacketStream> stream, std::vector<uint8_t> leftover) {
    IpFramer framer;
    framer.feed(leftover.data(), leftover.size());
    std::vector<uint8_t> buf(256 * 1024);
    for (bool first = true;; first = false) {
        if (!first || leftover.empty()) {
            const size_t n = stream->read(buf.data(), buf.size());
            if (n == 0) break;
            framer.feed(buf.data(), n);
        }
        uint64_t packets = 0, bytes = 0;
        for (auto p = framer.next(); !p.empty(); p = framer.next()) {
            if (::write(tun_fd_, p.data(), p.size()) != static_cast<ssize_t>(p.size())) continue;
            ++packets;
            bytes += p.size();
        }
        std::lock_guard lock(mu_);
        counts_.packets_in += packets;
        counts_.bytes_in += bytes;
    }
    std::lock_guard lock(mu_);
    if (current_ == stream) current_.reset();
}

void PacketGateway::device_loop() {
    std::vector<uint8_t> buf(kDeviceBatch + kMaxPacket);
    while (!stopping_) {
        // What the device holds, up to a batch, goes onto the connection in one write.
        size_t used = 0;
        uint64_t packets = 0;
        while (used < kDeviceBatch) {
            const ssize_t n = ::read(tun_fd_, buf.data() + used, kMaxPacket);
            if (n <= 0) break;
            used += static_cast<size_t>(n);
            ++packets;
        }
        if (packets == 0) {
            pollfd p{tun_fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
            continue;
        }
        std::shared_ptr<PacketStream> stream;
        {
            std::lock_guard lock(mu_);
            stream = current_;
        }
        // Only this thread writes to the connection, so packets stay whole on the stream.
        if (!stream || !stream->write(buf.data(), used)) continue;
        std::lock_guard lock(mu_);
        counts_.packets_out += packets;
        counts_.bytes_out += used;
    }
}

}  // namespace zelk::engine::testing
