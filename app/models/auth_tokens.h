#pragma once
// The tokens of a signed-in account as the maker's web API hands them out.

#include <optional>

#include <QString>

#include "common/json/json.h"

namespace zelk::app {

struct AuthTokens {
    QString access;                  // empty when missing
    QString refresh;                 // empty when missing
    std::optional<QString> expires;  // "expires_at" as given

    // From "access_token", "refresh_token" and "expires_at": each a text, null or absent; any
    // other kind (or a value that is not an object) throws DataError.
    static AuthTokens fromJson(const json::Json& object);

    bool operator==(const AuthTokens&) const = default;
};

}  // namespace zelk::app
