/*
 * Implements the lookups on a parsed request and the builders of answers; every JSON answer,
 * errors included, goes through Response::json.
 */
#include "cloudsim/http.h"

#include "common/base/strings.h"

namespace zelk::cloudsim {

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFoldAscii(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::bearer() const {
    const auto value = header("Authorization");
    // The value must be longer than the seven characters of "bearer ", whose match ignores case;
    // the rest is trimmed, so "Bearer abc " gives "abc".
    if (!value || value->size() <= 7 || !equalFoldAscii(std::string_view(*value).substr(0, 7), "bearer ")) {
        return std::nullopt;
    }
    return std::string(trimSpace(std::string_view(*value).substr(7)));
}

// Splits on each "&" and decodes nothing. A pair without "=" counts as present with an empty
// value, so "?debug" gives an empty string, not nothing.
std::optional<std::string> Request::queryParam(std::string_view key) const {
    for (const std::string& pair : split(query, "&")) {
        const size_t eq = pair.find('=');
        const std::string_view k = std::string_view(pair).substr(0, eq);
        if (k == key) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    }
    return std::nullopt;
}

Response Response::json(unsigned status, const json::Json& value) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body = json::dumpAnswer(value);
    return r;
}

Response Response::error(unsigned status, std::string_view message) {
    json::Json body = json::Json::object();
    body["error"] = std::string(message);
    return json(status, body);
}

Response Response::text(unsigned status, std::string body, std::string contentType) {
    Response r;
    r.status = status;
    r.contentType = std::move(contentType);
    r.body = std::move(body);
    return r;
}

Response Response::stalled() {
    Response r;
    r.stall = true;
    return r;
}

}  // namespace zelk::cloudsim
