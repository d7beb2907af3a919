#pragma once
// Requests and responses as the core's route handlers see them, free of the HTTP library.

#include <functional>
#include <iosfwd>
#include <memory>
#include <chrono>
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
    std::string body;
    // When the client gives up on its answer (its X-Zelk-Give-Up-After header, counted from the
    // request's arrival): a handler that has not begun by then does not run.
    std::optional<std::chrono::steady_clock::time_point> givesUpAt;

    // The first value of a query key, form-decoded; nothing when absent.
    std::optional<std::string> queryParam(std::string_view key) const;
};

// A response body: text of its own, or an answer prepared once and shared by every response
// that sends it, never copied.
class Body {
public:
    Body() = default;
    Body(std::string text) : own_(std::move(text)) {}
    Body(const char* text) : own_(text) {}
    explicit Body(std::shared_ptr<const std::string> prepared) : prepared_(std::move(prepared)) {}

    std::string_view view() const { return prepared_ ? std::string_view(*prepared_) : std::string_view(own_); }
    operator std::string_view() const { return view(); }
    size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }

    friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const Body& b);

private:
    std::string own_;
    std::shared_ptr<const std::string> prepared_;
};

struct Response {
    unsigned status = 200;
    std::string_view contentType;  // a text that lives as long as the program ("" for none)
    Body body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers

    // writeJSON: Content-Type "application/json", compact JSON and one newline.
    static Response json(unsigned status, const json::Json& value);
    // A JSON answer prepared once (prepareJson), sent as it is.
    static Response prepared(unsigned status, std::shared_ptr<const std::string> answer);
    // writeError: {"error": message}.
    static Response error(unsigned status, std::string_view message);
    static Response text(unsigned status, std::string body);
};

// The answer writeJSON gives for value, prepared to be shared.
std::shared_ptr<const std::string> prepareJson(const json::Json& value);

using Handler = std::function<Response(const Request&)>;

}  // namespace zelk::api
