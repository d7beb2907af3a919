#pragma once
// Requests and responses as the core's route handlers see them, free of the HTTP library.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/json.h"

namespace zelk::api {

struct Request {
    std::string method;  // as sent: methods are compared exactly
    std::string path;    // the target before "?"
    std::string query;   // the target after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (names compared without regard to case).
    std::optional<std::string> header(std::string_view name) const;
    // The first value of a query key, form-decoded; nothing when absent.
    std::optional<std::string> queryParam(std::string_view key) const;
};

struct Response {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers

    // writeJSON: Content-Type "application/json", compact JSON and one newline.
    static Response json(unsigned status, const json::Json& value);
    // writeError: {"error": message}.
    static Response error(unsigned status, std::string_view message);
    static Response text(unsigned status, std::string body);
};

using Handler = std::function<Response(const Request&)>;

}  // namespace zelk::api
