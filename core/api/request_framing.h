#pragma once
// Which requests the local API answers with a refusal of their form rather than a route's answer:
// every request whose head the server can read at all gets a status code, so a client that sends
// something malformed learns so instead of seeing its connection end without a word.

#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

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

// What a chunked body carries outside its data, from a chunk's start: the CRLF that ends the chunk
// before it, the chunk's line (its size and extensions) and, for the last chunk, the trailer
// section; whole, or as far as it has arrived while the parser waits for its end. The parser ends
// a line only at CRLF, waits past a bare LF for ever, and bounds neither the line nor the
// trailer, so: a line end that is not CRLF answers 400; a chunk's line longer than `limit` 400; a
// trailer section longer than `limit` 431, as a head over its limit does, since its fields are
// header fields (RFC 9112 §7.1.1, §7.1.2).
std::optional<Refusal> chunkFramingFault(std::string_view framing, size_t limit);

}  // namespace zelk::api
