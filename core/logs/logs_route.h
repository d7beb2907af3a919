#pragma once
// What GET and DELETE /api/logs do with the proxy program's logs in the data folder's "logs"
// folder; the HTTP layer only maps methods and writes the answers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json/json.h"

namespace zelk::logs {

// Lines per file when the request names no usable "limit".
inline constexpr int64_t defaultLogLimit = 200;

// The query value "limit" as a decimal integer; absent, not a number, 0 or negative gives
// defaultLogLimit.
int64_t logLimit(std::optional<std::string_view> value);

// {"logs": [...]}: up to limit entries of xray-access.log, then up to limit of xray-error.log.
json::Json readProxyLogs(const std::filesystem::path& dataDir, int64_t limit);

// Empties both logs; missing files stay missing and are not an error.
void clearProxyLogs(const std::filesystem::path& dataDir);

}  // namespace zelk::logs
