#include "core/bench/load_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace zelk::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 << 10;

// The length of the whole answer at the start of data: 0 while it is incomplete. bad is set for
// an answer that is not HTTP or has no Content-Length.
size_t answerLength(std::string_view data, int& status, bool& bad) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    if (data.size() < 12 || data.substr(0, 7) != "HTTP/1.") {
        bad = true;
        return 0;
    }
    status = std::atoi(std::string(data.substr(9, 3)).c_str());
    size_t length = 0;
    bool found = false;
    for (size_t at = data.find("\r\n"); at < end;) {
        const size_t next = data.find("\r\n", at + 2);
        const std::string_view line = data.substr(at + 2, next - at - 2);
        if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0) {
            length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
            found = true;
        }
        at = next;
    }
    if (!found) {
        bad = true;
        return 0;
    }
    const size_t total = end + 4 + length;
    return data.size() >= total ? total : 0;
}

struct Conn {
    int fd = -1;
    bool connecting = false;
    bool busy = false;  // a request is on its way
    bool idle = false;  // in the idle queue (open loop)
    size_t sent = 0;    // bytes of it written so far
    Clock::time_point due;
    std::string in;
};

// One thread's share of the connections and of the rate.
class Worker {
public:
    Worker(const LoadPlan& plan, int connections, double rate, Clock::time_point start, Clock::time_point measureFrom,
           Clock::time_point stop)
        : plan_(plan),
          conns_(static_cast<size_t>(connections)),
          rate_(rate),
          start_(start),
          measureFrom_(measureFrom),
          stop_(stop) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) throw std::runtime_error("epoll_create1");
    }
    ~Worker() {
        for (auto& c : conns_) closeConn(c);
        ::close(epoll_);
    }

    void run() {
        for (size_t i = 0; i < conns_.size(); ++i) open(i);
        const auto interval = rate_ > 0
                                  ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_))
                                  : Clock::duration::zero();
        Clock::time_point nextDue = start_;
        std::vector<epoll_event> events(conns_.size() + 1);
        for (;;) {
            const auto now = Clock::now();
            if (now >= stop_) break;
            Clock::time_point wakeAt = std::min(stop_, now + std::chrono::milliseconds(10));
            if (rate_ > 0) {
                for (; nextDue <= now; nextDue += interval) waiting_.push_back(nextDue);
                handOut();
                wakeAt = std::min(wakeAt, nextDue);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now);
            timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
            const int n = ::epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
            if (n < 0 && errno != EINTR) throw std::runtime_error("epoll_pwait2");
            for (int k = 0; k < n; ++k)
                onEvent(events[static_cast<size_t>(k)].data.u32, events[static_cast<size_t>(k)].events);
        }
    }

    uint64_t requests = 0;
    uint64_t failures = 0;
    std::vector<uint32_t> latencyNs;

private:
    void open(size_t i) {
        Conn& c = conns_[i];
        c = Conn{};
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) throw std::runtime_error("socket");
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(plan_.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        c.connecting = rc != 0;
        if (rc != 0 && errno != EINPROGRESS) {
            ++failures;
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN | (c.connecting ? EPOLLOUT : 0u);
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        if (!c.connecting) ready(i);
    }

    void closeConn(Conn& c) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
    }

    void reopen(size_t i) {
        closeConn(conns_[i]);
        open(i);
    }

    // An idle connection: the next request goes out at once (closed loop), or takes one that is
    // due, or joins the back of the idle queue.
    void ready(size_t i) {
        if (rate_ > 0) {
            if (!waiting_.empty()) {
                send(i, waiting_.front());
                waiting_.pop_front();
            } else if (!conns_[i].idle) {
                conns_[i].idle = true;
                idle_.push_back(i);
            }
        } else {
            send(i, Clock::now());
        }
    }

    // Due requests go to the connections idle the longest, so every connection of the plan
    // carries its share and none sits unused until the server's idle limit closes it.
    void handOut() {
        while (!waiting_.empty() && !idle_.empty()) {
            const size_t i = idle_.front();
            idle_.pop_front();
            Conn& c = conns_[i];
            if (!c.idle) continue;  // reopened since it queued
            c.idle = false;
            if (c.fd >= 0 && !c.connecting && !c.busy) ready(i);
        }
    }

    void send(size_t i, Clock::time_point due) {
        Conn& c = conns_[i];
        c.busy = true;
        c.due = due;
        c.sent = 0;
        flush(i);
    }

    void flush(size_t i) {
        Conn& c = conns_[i];
        while (c.sent < plan_.request.size()) {
            const ssize_t n = ::send(c.fd, plan_.request.data() + c.sent, plan_.request.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EAGAIN) {
                watch(i, EPOLLIN | EPOLLOUT);
                return;
            }
            fail(i);
            return;
        }
        watch(i, EPOLLIN);
    }

    void watch(size_t i, uint32_t what) {
        epoll_event ev{};
        ev.events = what;
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
    }

    void fail(size_t i) {
        ++failures;
        // A request that was due is sent again on the new connection.
        if (rate_ > 0 && conns_[i].busy) waiting_.push_front(conns_[i].due);
        reopen(i);
    }

    void onEvent(uint32_t i, uint32_t what) {
        Conn& c = conns_[i];
        if (c.fd < 0) return;
        if (c.connecting) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) return fail(i);
            c.connecting = false;
            watch(i, EPOLLIN);
            return ready(i);
        }
        if ((what & EPOLLOUT) && c.busy && c.sent < plan_.request.size()) flush(i);
        if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(i);
    }

    void receive(size_t i) {
        Conn& c = conns_[i];
        bool ended = false;
        for (;;) {
            const size_t old = c.in.size();
            c.in.resize(old + kReadChunk);
            const ssize_t n = ::recv(c.fd, c.in.data() + old, kReadChunk, 0);
            c.in.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) continue;
            if (n == 0 || errno != EAGAIN) ended = true;
            break;
        }
        int status = 0;
        bool bad = false;
        const size_t length = c.busy ? answerLength(c.in, status, bad) : 0;
        // A server may close a kept-alive connection that has nothing in flight (its idle
        // limit): a client opens another, as browsers do; that is no failed request.
        if (ended && !c.busy && c.in.empty()) return reopen(i);
        if (bad || (length == 0 && ended) || (!c.busy && !c.in.empty())) return fail(i);
        if (length == 0) return;
        const auto now = Clock::now();
        if (c.due >= measureFrom_) {
            if (status == 200) {
                ++requests;
                latencyNs.push_back(static_cast<uint32_t>(std::min<int64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.due).count(), UINT32_MAX)));
            } else {
                ++failures;
            }
        }
        c.in.erase(0, length);
        c.busy = false;
        if (plan_.newConnection || ended) return reopen(i);
        ready(i);
    }

    const LoadPlan& plan_;
    std::vector<Conn> conns_;
    const double rate_;
    const Clock::time_point start_, measureFrom_, stop_;
    int epoll_ = -1;
    std::deque<Clock::time_point> waiting_;
    std::deque<size_t> idle_;  // open loop: idle connections, the longest idle first
};

}  // namespace

double LoadResult::percentileUs(double share) const {
    if (latencyNs.empty()) return 0;
    std::vector<uint32_t> sorted = latencyNs;
    const size_t k = std::min(sorted.size() - 1,
                              static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size()))) - 1);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(k), sorted.end());
    return sorted[k] / 1000.0;
}

LoadResult runLoad(const LoadPlan& plan) {
    const int threads = std::max(1, std::min(plan.threads, plan.connections));
    // A short warm-up: connections opened, caches and allocators warm.
    const auto warmUp = std::chrono::duration_cast<Clock::duration>(
        std::min(std::chrono::duration<double>(0.5), plan.length / 4));
    const auto start = Clock::now();
    const auto measureFrom = start + warmUp;
    const auto stop = measureFrom + std::chrono::duration_cast<Clock::duration>(plan.length);
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < threads; ++t) {
        const int share = plan.connections / threads + (t < plan.connections % threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(plan, share, plan.rate / threads, start, measureFrom, stop));
    }
    std::vector<std::thread> running;
    for (auto& w : workers) running.emplace_back([&w] { w->run(); });
    std::this_thread::sleep_until(measureFrom);
    if (plan.onMeasureStart) plan.onMeasureStart();
    std::this_thread::sleep_until(stop);
    if (plan.onMeasureEnd) plan.onMeasureEnd();
    for (auto& t : running) t.join();
    LoadResult r;
    r.seconds = std::chrono::duration<double>(stop - measureFrom).count();
    for (auto& w : workers) {
        r.requests += w->requests;
        r.failures += w->failures;
        r.latencyNs.insert(r.latencyNs.end(), w->latencyNs.begin(), w->latencyNs.end());
    }
    return r;
}

std::string getRequest(uint16_t port, const std::string& target, bool close) {
    std::string r = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (close) r += "Connection: close\r\n";
    return r + "\r\n";
}

}  // namespace zelk::bench
