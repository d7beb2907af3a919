#include "engine/tests/tunnel/gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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

PacketGateway::PacketGateway(const FarNamespace& far) {
    far.inside([this] {
        tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (tun_fd_ < 0) throw std::runtime_error("gateway: no /dev/net/tun");
        ifreq req{};
        std::strncpy(req.ifr_name, "far0", IFNAMSIZ - 1);
        req.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (ioctl(tun_fd_, TUNSETIFF, &req) != 0) throw std::runtime_error("gateway: TUNSETIFF failed");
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
    must(far.run({"ip", "link", "set", "far0", "up"}), "link");
    must(far.run({"ip", "route", "add", "10.0.0.0/24", "dev", "far0"}), "route");
    acceptor_ = std::thread([this] { accept_loop(); });
    device_ = std::thread([this] { device_loop(); });
}

PacketGateway::~PacketGateway() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mu_);
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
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
        serve(fd);
    }
}

void PacketGateway::serve(int fd, std::vector<uint8_t> leftover) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        std::lock_guard lock(mu_);
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        current_ = fd;
        ++counts_.connections;
        connections_.emplace_back([this, fd, rest = std::move(leftover)]() mutable { connection_loop(fd, std::move(rest)); });
    }
}

void PacketGateway::connection_loop(int fd, std::vector<uint8_t> leftover) {
    IpFramer framer;
    framer.feed(leftover.data(), leftover.size());
    std::vector<uint8_t> buf(256 * 1024);
    for (bool first = true;; first = false) {
        ssize_t n = 0;
        if (!first || leftover.empty()) {
            n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            framer.feed(buf.data(), static_cast<size_t>(n));
        }
        for (auto p = framer.next(); !p.empty(); p = framer.next()) {
            if (::write(tun_fd_, p.data(), p.size()) != static_cast<ssize_t>(p.size())) continue;
            std::lock_guard lock(mu_);
            ++counts_.packets_in;
            counts_.bytes_in += p.size();
        }
    }
    std::lock_guard lock(mu_);
    if (current_ == fd) current_ = -1;
    ::close(fd);
}

void PacketGateway::device_loop() {
    std::vector<uint8_t> buf(65536);
    while (!stopping_) {
        pollfd p{tun_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(tun_fd_, buf.data(), buf.size());
        if (n <= 0) continue;
        std::lock_guard lock(mu_);
        if (current_ < 0) continue;
        // One writer at a time: the lock keeps packets whole on the stream.
        size_t done = 0;
        while (done < static_cast<size_t>(n)) {
            const ssize_t w = ::send(current_, buf.data() + done, static_cast<size_t>(n) - done, MSG_NOSIGNAL);
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        if (done == static_cast<size_t>(n)) {
            ++counts_.packets_out;
            counts_.bytes_out += static_cast<uint64_t>(n);
        }
    }
}

}  // namespace zelk::engine::testing
