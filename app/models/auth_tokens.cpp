#include "app/models/auth_tokens.h"

#include "app/models/data_error.h"

namespace zelk::app {
namespace {

std::optional<QString> optionalText(const json::Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DataError(std::string("token member \"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

}  // namespace

AuthTokens AuthTokens::fromJson(const json::Json& object) {
    if (!object.is_object()) throw DataError("token answer is not an object");
    AuthTokens t;
    t.access = optionalText(object, "access_token").value_or(QString());
    t.refresh = optionalText(object, "refresh_token").value_or(QString());
    t.expires = optionalText(object, "expires_at");
    return t;
}

}  // namespace zelk::app
