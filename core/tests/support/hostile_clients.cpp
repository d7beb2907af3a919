#include "core/tests/support/hostile_clients.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "core/tests/support/http_client.h"

namespace zelk::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kBodyCap = size_t{1} << 20;
constexpr auto kSlowHeaderEvery = std::chrono::seconds(2);
constexpr int kNeverReadRequests = 200;
constexpr auto kNeverReadEvery = std::chrono::milliseconds(200);
constexpr int kNeverReadBuffer = 1024;
constexpr int kNeverReadSegment = 536;

// A non-blocking connection to 127.0.0.1:port with a small receive buffer and segment size, both
// set before the connect: the window it offers and the segments it takes are small from the
// start, so the server's system buffers little of what it sends (with loopback's 64 KiB segments
// it would take megabytes) and the server itself has to wait.
int connectNarrow(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kNeverReadBuffer, sizeof kNeverReadBuffer);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &kNeverReadSegment, sizeof kNeverReadSegment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a connect that epoll reports on got through its handshake. A failed connect is
// reported writable too (its socket is shut down); its error tells it apart from a connection
// that was established and then reset.
bool handshakeDone(int fd, uint32_t events) {
    if (!(events & EPOLLOUT)) return false;
    if (!(events & EPOLLERR)) return true;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    return error == ECONNRESET || error == EPIPE;
}

bool established(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_ESTABLISHED;
}

}  // namespace

HostileClients::HostileClients(uint16_t port, HostileCounts counts) : port_(port) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < counts.idle; ++i) conns_.push_back({Kind::Idle});
    for (size_t i = 0; i < counts.slowHeader; ++i) conns_.push_back({Kind::SlowHeader});
    for (size_t i = 0; i < counts.announcers; ++i) conns_.push_back({Kind::Announcer});
    for (size_t i = 0; i < counts.neverRead; ++i) conns_.push_back({Kind::NeverReads});
    thread_ = std::thread([this] { run(); });
}

HostileClients::~HostileClients() {
    stop_.store(true);
    thread_.join();
    for (auto& c : conns_) {
        if (c.fd >= 0) ::close(c.fd);
    }
    ::close(epoll_);
}

void HostileClients::waitOpen(std::chrono::milliseconds limit) const {
    const auto until = SteadyClock::now() + limit;
    while (reached_.load() < conns_.size() && SteadyClock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void HostileClients::openConn(size_t i) {
    Conn& c = conns_[i];
    // The receive buffer must be small before the connect: the window is offered in the handshake.
    c.fd = c.kind == Kind::NeverReads ? connectNarrow(port_) : connectLoopback(port_);
    c.connected = false;
    if (c.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
}

void HostileClients::closeConn(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.connected = false;
}

void HostileClients::onReached(Conn& c) {
    if (c.reached) return;
    c.reached = true;
    reached_.fetch_add(1);
}

// A client socket whose server has closed is in CLOSE_WAIT, one still in the listen queue or
// served is ESTABLISHED: the count is what the server holds of these clients right now.
void HostileClients::countEstablished() {
    size_t n = 0;
    for (const Conn& c : conns_) n += c.fd >= 0 && established(c.fd);
    open_.store(n);
}

void HostileClients::onConnected(Conn& c) {
    c.connected = true;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    auto send = [&c](const std::string& text) { (void)::send(c.fd, text.data(), text.size(), MSG_NOSIGNAL); };
    uint32_t watch = EPOLLIN | EPOLLRDHUP;
    if (c.kind == Kind::SlowHeader) {
        send("GET /api/status HTTP/1.1\r\n" + host);
        c.nextSend = SteadyClock::now() + kSlowHeaderEvery;
    } else if (c.kind == Kind::Announcer) {
        send("POST /api/import HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(kBodyCap) + "\r\n\r\n");
    } else if (c.kind == Kind::NeverReads) {
        std::string requests;
        for (int k = 0; k < kNeverReadRequests; ++k) requests += "GET /app.js HTTP/1.1\r\n" + host + "\r\n";
        send(requests);
        c.nextSend = SteadyClock::now() + kNeverReadEvery;
        // Answers arrive and are never read: only the connection's end is of interest.
        watch = EPOLLRDHUP;
    }
    epoll_event ev{};
    ev.events = watch;
    ev.data.u64 = static_cast<size_t>(&c - conns_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void HostileClients::tick(SteadyClock::time_point now) {
    for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) {
            openConn(i);
            continue;
        }
        if (!c.connected || now < c.nextSend) continue;
        if (c.kind == Kind::SlowHeader) {
            const std::string line = "X-Wait: " + std::to_string(i) + "\r\n";
            (void)::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
            c.nextSend = now + kSlowHeaderEvery;
        } else if (c.kind == Kind::NeverReads) {
            const std::string request = "GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
            if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                closeConn(i);
                reopened_.fetch_add(1);
                openConn(i);
                continue;
            }
            c.nextSend = now + kNeverReadEvery;
        }
    }
}

void HostileClients::run() {
    for (size_t i = 0; i < conns_.size(); ++i) openConn(i);
    std::vector<epoll_event> events(1024);
    auto nextTick = SteadyClock::now();
    while (!stop_.load()) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            const size_t i = events[k].data.u64;
            Conn& c = conns_[i];
            if (c.fd < 0) continue;
            const uint32_t what = events[k].events;
            // Reached the server even when it was closed again before this thread looked.
            if (!c.connected && handshakeDone(c.fd, what)) onReached(c);
            bool ended = (what & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
            if (!ended && (what & EPOLLIN) && c.kind != Kind::NeverReads) {
                char sink[512];
                const ssize_t got = ::recv(c.fd, sink, sizeof sink, 0);
                ended = got == 0 || (got < 0 && errno != EAGAIN);
            }
            if (ended) {
                closeConn(i);
                reopened_.fetch_add(1);
                openConn(i);
                continue;
            }
            if ((what & EPOLLOUT) && !c.connected) onConnected(c);
        }
        const auto now = SteadyClock::now();
        if (now >= nextTick) {
            nextTick = now + std::chrono::milliseconds(200);
            tick(now);
            countEstablished();
        }
    }
}

void raiseDescriptorLimit(size_t needed) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < needed) {
        throw std::runtime_error("the descriptor limit " + std::to_string(lim.rlim_cur) + " is below the " +
                                 std::to_string(needed) + " connections asked for");
    }
}

}  // namespace zelk::testing
