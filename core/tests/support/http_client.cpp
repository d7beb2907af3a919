#include "core/tests/support/http_client.h"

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
        http::write(stream, buildRequest(port, call));
        replies.push_back(readReply(stream, buffer, call.method == "HEAD"));
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    return replies;
}

HttpReply httpCall(uint16_t port, const HttpCall& call) { return httpCallsOnOneConnection(port, {call}).front(); }

HttpReply httpGet(uint16_t port, const std::string& target) { return httpCall(port, {"GET", target, "", {}}); }

HttpReply httpPost(uint16_t port, const std::string& target, const std::string& body) {
    return httpCall(port, {"POST", target, body, {}});
}

}  // namespace zelk::testing
