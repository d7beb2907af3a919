#pragma once
// The proxy program's two log files as the logs route serves them: each read keeps the file at
// its last logMaxBytes bytes, then turns its last lines into records with a source, the text,
// a guessed level and the leading time normalised to RFC 3339.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/result.h"
#include "common/fs/folder.h"
#include "common/json/json.h"

namespace zelk::logs {

// Each log file is cut to this many bytes (its tail) before it is read.
inline constexpr uint64_t logMaxBytes = 5ull * 1024 * 1024;

struct logEntry {
    std::string Source;     // "xray-access" or "xray-error"
    std::string Line;       // the line without its leading time
    std::string Level;      // "error", "warning", "debug" or "info"
    std::string Timestamp;  // RFC 3339, whole seconds; empty when the line has no leading time
};

// {"source", "line", "level", "timestamp"}; level and timestamp are left out when empty.
json::Json toJson(const logEntry& entry);

// Trims the file name of folder to logMaxBytes, then returns one entry per non-blank line among
// its last limit lines (all lines when limit <= 0). A missing or unreadable file, and a link or
// anything but a plain file in its place, gives no entries. Text that is not UTF-8 (a cut through
// a character) comes back with U+FFFD in its place. Below logMaxBytes, tailBytes bounds what is
// read: only the lines within the file's last tailBytes bytes are read, the piece of a line they
// begin inside left out.
std::vector<logEntry> readLogFile(const fs::Folder& folder, std::string_view name, std::string_view source, int64_t limit,
                                  uint64_t tailBytes = logMaxBytes);

// (timestamp, rest): the line's leading time in one of the forms "2006-01-02T15:04:05Z07:00",
// "2006-01-02 15:04:05" or "2006/01/02 15:04:05" (optionally with a fraction of the second;
// the last two in UTC), written back as RFC 3339 with whole seconds, and the line after it.
// A line without such a time gives ("", line).
std::pair<std::string, std::string> splitTimestamp(std::string_view line);

// "error", "warning" or "debug" by the words in the line; otherwise "warning" for the error log
// and "info" for the access log.
std::string detectLogLevel(std::string_view line, std::string_view source);

// Replaces a file larger than maxBytes by its last maxBytes bytes, in place (the proxy program
// keeps the file open for appending). Any failure leaves the file as it was and is not reported.
void trimFileToBytes(const fs::Folder& folder, std::string_view name, uint64_t maxBytes);

// Truncates an existing plain file to zero length; a missing file is not created and is an error.
Status truncateFile(const fs::Folder& folder, std::string_view name);

}  // namespace zelk::logs
