#pragma once
// Which requests the local API answers with a refusal of their form rather than a route's answer:
// every request whose head the server can read at all gets a status code, so a client that sends
// something malformed learns so instead of seeing its connection end without a word.

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

namespace zelk::api {

struct Refusal {
    unsigned status;
    const char* message;
};

// The HTTP parser's verdict on a request's head or body, as an answer: 400 for a malformed
// request line, header field, line ending, Content-Length, Transfer-Encoding or chunk. Nothing
// for every other outcome (the end of the stream, a time-out, the size limits, which the server
// answers itself).
std::optional<Refusal> malformed(const boost::system::error_code& ec);

// What the parser lets through and the server must not (RFC 9112 §6): a Content-Length sent
// twice or as a list (the parser takes "1, 1" or a second equal field as one value), a
// Transfer-Encoding in an HTTP/1.0 request, or chunked other than once: 400; a transfer coding
// other than chunked: 501, since the body's end cannot be found without it.
std::optional<Refusal> framingFault(const boost::beast::http::fields& fields, unsigned version);

}  // namespace zelk::api
