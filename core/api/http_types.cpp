/*
 * Builds the responses route handlers return and reads their query keys. JSON answers go through
 * json::dumpAnswer with the application/json type; errors are {"error": message} sent the same
 * way; a prepared answer is shared, not copied, by each Response that sends it.
 */
#include "core/api/http_types.h"

#include <ostream>

#include "core/profile/share_link.h"

namespace zelk::api {
namespace {

constexpr std::string_view kJson = "application/json";

}  // namespace

// Each call parses the whole query again, so a handler reading several keys pays for several
// parses.
std::optional<std::string> Request::queryParam(std::string_view key) const {
    const auto values = profile::parseQuery(query);
    const auto it = values.find(std::string(key));
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::ostream& operator<<(std::ostream& out, const Body& b) { return out << b.view(); }

Response Response::json(unsigned status, const json::Json& value) {
    return Response{status, kJson, json::dumpAnswer(value), {}};
}

Response Response::prepared(unsigned status, std::shared_ptr<const std::string> answer) {
    return Response{status, kJson, Body(std::move(answer)), {}};
}

// Built through json(), so an error body is written like any other JSON answer.
Response Response::error(unsigned status, std::string_view message) {
    json::Json body = json::Json::object();
    body["error"] = std::string(message);
    return json(status, body);
}

Response Response::text(unsigned status, std::string body) {
    return Response{status, "text/plain; charset=utf-8", std::move(body), {}};
}

std::shared_ptr<const std::string> prepareJson(const json::Json& value) {
    return std::make_shared<const std::string>(json::dumpAnswer(value));
}

}  // namespace zelk::api
