#pragma once
// A small HTTP/1.1 client for tests against a server on 127.0.0.1.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelk::testing {

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    // Sent as given. Without a "Host" entry the client sends 127.0.0.1:<port>; an entry with
    // an empty value leaves the header out.
    std::vector<std::pair<std::string, std::string>> headers;
    // From sending the request to the end of the answer; a failure after it.
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// One request on a new connection; throws on connection or protocol failures.
HttpReply httpCall(uint16_t port, const HttpCall& call);
HttpReply httpGet(uint16_t port, const std::string& target);
HttpReply httpPost(uint16_t port, const std::string& target, const std::string& body);

// A non-blocking socket connecting (or connected) to 127.0.0.1:port; -1 when that failed at once.
int connectLoopback(uint16_t port);

// One request on a new connection with "Connection: close", given at most `limit` from before
// the connect to the answer's status line: the status, or nothing when none came in time (a
// server that holds clients out shows up as a failure, never as a hung test).
std::optional<unsigned> httpStatusWithin(uint16_t port, const HttpCall& call, std::chrono::milliseconds limit);

// Several requests on one kept-alive connection, in order.
std::vector<HttpReply> httpCallsOnOneConnection(uint16_t port, const std::vector<HttpCall>& calls);

}  // namespace zelk::testing
