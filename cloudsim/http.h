#pragma once
// Requests and answers as cloudsim's routes see them, free of the HTTP library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace zelk::cloudsim {

struct Request {
    std::string method;
    std::string path;   // the target before "?"
    std::string query;  // the target after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string peer;  // the caller's IP address as text

    // The first header of that name (compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The token of an "Authorization: Bearer <token>" header.
    std::optional<std::string> bearer() const;
    // The first value of a query key, undecoded; nothing when absent.
    std::optional<std::string> queryParam(std::string_view key) const;
    std::string target() const { return query.empty() ? path : path + "?" + query; }
};

struct Response {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    // Read the request and never answer it: the caller's own limit has to end the wait.
    bool stall = false;

    // Compact JSON and one newline.
    static Response json(unsigned status, const json::Json& value);
    // {"error": message}
    static Response error(unsigned status, std::string_view message);
    static Response text(unsigned status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static Response stalled();
};

}  // namespace zelk::cloudsim
