#include "core/tests/support/http_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/base/strings.h"

namespace zelk::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

http::request<http::string_body> buildRequest(uint16_t port, const HttpCall& call) {
    http::request<http::string_body> req;
    req.method_string(call.method);
    req.target(call.target);
    req.version(11);
    bool hostGiven = false;
    for (const auto& [k, v] : call.headers) {
        if (equalFoldAscii(k, "host")) hostGiven = true;
        if (!v.empty()) req.insert(k, v);
    }
    if (!hostGiven) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.body() = call.body;
    if (!call.body.empty() || call.method == "POST") req.prepare_payload();
    return req;
}

HttpReply readReply(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    http::read(stream, buffer, parser);
    const auto& res = parser.get();
    HttpReply out;
    out.status = res.result_int();
    for (const auto& f : res) out.headers[toLowerAscii(f.name_string())] = std::string(f.value());
    out.body = res.body();
    return out;
}

}  // namespace

std::vector<HttpReply> httpCallsOnOneConnection(uint16_t port, const std::vector<HttpCall>& calls) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::flat_buffer buffer;
    std::vector<HttpReply> replies;
    for (const HttpCall& call : calls) {
        stream.expires_after(call.limit);
        http::write(stream, buildRequest(port, call));
        replies.push_back(readReply(stream, buffer, call.method == "HEAD"));
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return replies;
}

int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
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

std::optional<unsigned> httpStatusWithin(uint16_t port, const HttpCall& call, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    const int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    HttpCall closing = call;
    closing.headers.emplace_back("Connection", "close");
    std::ostringstream text;
    text << buildRequest(port, closing);
    const std::string request = text.str();
    size_t sent = 0;
    std::string reply;
    std::optional<unsigned> status;
    while (!status) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < request.size()) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
            if (reply.find("\r\n") != std::string::npos && reply.rfind("HTTP/1.1 ", 0) == 0) {
                status = static_cast<unsigned>(std::atoi(reply.c_str() + 9));
            }
        }
    }
    ::close(fd);
    return status;
}

HttpReply httpCall(uint16_t port, const HttpCall& call) { return httpCallsOnOneConnection(port, {call}).front(); }

HttpReply httpGet(uint16_t port, const std::string& target) { return httpCall(port, {"GET", target, "", {}}); }

HttpReply httpPost(uint16_t port, const std::string& target, const std::string& body) {
    return httpCall(port, {"POST", target, body, {}});
}

}  // namespace zelk::testing
