#include "core/tests/support/request_flood.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace zelk::testing {

RequestFlood::RequestFlood(uint16_t port, std::string target, size_t clients)
    : port_(port), request_("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n") {
    for (size_t k = 0; k < clients; ++k) threads_.emplace_back([this] { client(); });
}

RequestFlood::~RequestFlood() { stop(); }

void RequestFlood::stop() {
    stop_.store(true);
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

// Blocking connects: a server whose listen queue is full slows the client down rather than
// failing it, as it would any client.
void RequestFlood::client() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    while (!stop_.load()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size())) {
            sent_.fetch_add(1);
        }
        ::close(fd);
    }
}

uint64_t floodFor(uint16_t port, const std::string& target, size_t clients, std::chrono::milliseconds length) {
    RequestFlood flood(port, target, clients);
    std::this_thread::sleep_for(length);
    flood.stop();
    return flood.sent();
}

std::string accessLogText(size_t bytes) {
    std::string text;
    text.reserve(bytes + 256);
    for (unsigned n = 0; text.size() < bytes; ++n) {
        char line[200];
        const int len = std::snprintf(line, sizeof line,
                                      "2026/01/02 15:%02u:%02u.%06u from 127.0.0.1:%u accepted tcp:www.example.com:443 "
                                      "[socks >> proxy]\n",
                                      (n / 60) % 60, n % 60, n % 1000000, 40000 + n % 20000);
        text.append(line, static_cast<size_t>(len));
    }
    return text;
}

}  // namespace zelk::testing
