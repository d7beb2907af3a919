#pragma once
// What GET and DELETE /api/logs do with the proxy program's logs in the "logs" folder of the
// core's own folder (the user's folder in the machine folder); the HTTP layer only maps methods
// and writes the answers. The files are reached through fs::Folder: no link is followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json/json.h"

namespace zelk::logs {

// Lines per file when the request names no usable "limit".
inline constexpr int64_t defaultLogLimit = 200;

// The most lines per file one request gets. A 5 MiB log of short lines holds millions of them,
// and the answer's objects take a few hundred bytes each; any page in a browser on this
// machine can send the GET.
inline constexpr int64_t maxLogLimit = 10000;

// The most bytes of each log's end one request reads. A request costs the server this, the
// lines in it and their answer, whatever limit it names and however large the file has grown;
// a page of the app's 300 lines takes a small part of it.
inline constexpr uint64_t logReadBytes = 1 << 20;

// The query value "limit" as a decimal integer; absent, not a number, 0 or negative gives
// defaultLogLimit; above maxLogLimit gives maxLogLimit.
int64_t logLimit(std::optional<std::string_view> value);

// {"logs": [...]}: up to limit entries of coreDir\logs\xray-access.log, then up to limit of
// xray-error.log, each from the lines within the file's last logReadBytes.
json::Json readProxyLogs(const std::filesystem::path& coreDir, int64_t limit);

// Empties both logs; missing files stay missing and are not an error.
void clearProxyLogs(const std::filesystem::path& coreDir);

}  // namespace zelk::logs
