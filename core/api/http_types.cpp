#include "core/api/http_types.h"

#include "common/base/strings.h"
#include "core/profile/share_link.h"

namespace zelk::api {

std::optional<std::string> Request::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (equalFoldAscii(k, name)) return v;
    }
    return std::nullopt;
}

std::optional<std::string> Request::queryParam(std::string_view key) const {
    const auto values = profile::parseQuery(query);
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

Response Response::json(unsigned status, const json::Json& value) {
    return Response{status, "application/json", json::dumpAnswer(value), {}};
}

Response Response::error(unsigned status, std::string_view message) {
    json::Json body = json::Json::object();
    body["error"] = std::string(message);
    return json(status, body);
}

Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace zelk::api
