#pragma once
// The one rule every update URL must pass before it is requested: scheme https, the update
// server's host name exactly (any port), a path below "/updates/".

#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::update {

// Errors: "invalid url: <parser message>", "invalid scheme: <scheme>", "invalid host: <host>"
// (without port or IPv6 brackets), "invalid path: <decoded path>".
Status ensureAllowedURL(std::string_view url, std::string_view updateHost);

// The signature's URL: the manifest URL with ".sig" appended to its path, query kept.
Result<std::string> signatureURL(std::string_view manifestUrl);

}  // namespace zelk::update
