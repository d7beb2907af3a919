// The server writes each answer's status line and header itself; every answer must keep the
// bytes Beast's serializer gives a message built the way the server built it before: status,
// Content-Type, the further headers, keep-alive, then prepare_payload (HEAD: the full length,
// no body).

#include "core/api/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

namespace zelk::api {
namespace {

namespace http = boost::beast::http;

// Builds the reference bytes the server's own output must equal. prepare_payload sets
// Content-Length from the full body, and clearing the body only afterwards makes a HEAD answer
// keep that length while no body is written.
std::string beastBytes(const Response& res, unsigned version, bool keepAlive, bool head) {
    http::response<http::string_body> out{http::int_to_status(res.status), version};
    // Setting the raw number keeps a status with no named enum value, such as 299 in the table, on
    // the status line.
    out.result(res.status);
    if (!res.contentType.empty()) out.set(http::field::content_type, res.contentType);
    // set replaces any field already present with the same name, so the last header of a name
    // wins.
    for (const auto& [k, v] : res.headers) out.set(k, v);
    out.body() = std::string(res.body.view());
    out.keep_alive(keepAlive);
    out.prepare_payload();
    if (head) out.body().clear();
    http::response_serializer<http::string_body> sr(out);
    std::string bytes;
    boost::system::error_code ec;
    // Without a split the serializer hands out header and body together, and the loop gathers
    // buffers until it reports done.
    sr.split(false);
    while (!sr.is_done()) {
        sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            bytes += boost::beast::buffers_to_string(buffers);
            // Without consume, next hands back the same buffers again and the loop never ends.
            sr.consume(boost::beast::buffer_bytes(buffers));
        });
        EXPECT_FALSE(ec) << ec.message();
    }
    return bytes;
}

// appendResponseHead writes only the status line and header; the body is appended unless the
// request was HEAD.
std::string ownBytes(const Response& res, unsigned version, bool keepAlive, bool head) {
    std::string bytes;
    appendResponseHead(bytes, res, version, keepAlive);
    if (!head) bytes += res.body.view();
    return bytes;
}

TEST(ResponseHead, SameBytesAsBeast) {
    Response page{200, "text/html; charset=utf-8", std::string("<!doctype html>"), {}};
    page.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    // The table includes an empty content type, where no Content-Type field may appear, an empty
    // body, status 299 and a page with a further header.
    const Response answers[] = {
        Response::json(200, json::Json{{"state", "connected"}}),
        Response::prepared(200, prepareJson(json::Json::array())),
        Response::error(400, "invalid json"),
        Response::error(403, "forbidden"),
        Response::text(404, "404 page not found\n"),
        Response::error(405, "method not allowed"),
        Response::error(413, "request body too large"),
        Response::error(500, "internal error"),
        Response::error(503, "server busy"),
        page,
        Response{200, "", std::string(), {}},
        Response{299, "application/json", std::string("{}\n"), {}},
    };
    // Twelve answers by two versions (Beast's 10 and 11 for HTTP/1.0 and 1.1), two keep-alive
    // states and HEAD or not give 96 comparisons, which also cover how a Connection header depends
    // on version and keep-alive.
    for (const Response& res : answers) {
        for (unsigned version : {10u, 11u}) {
            for (bool keepAlive : {true, false}) {
                for (bool head : {false, true}) {
                    EXPECT_EQ(ownBytes(res, version, keepAlive, head), beastBytes(res, version, keepAlive, head))
                        << res.status << " HTTP/" << version << (keepAlive ? " keep-alive" : " close")
                        << (head ? " HEAD" : "");
                }
            }
        }
    }
}

}  // namespace
}  // namespace zelk::api
