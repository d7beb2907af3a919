#include "core/logs/log_files.h"

#include <mutex>

#include "common/base/strings.h"

namespace zelk::logs {
namespace {

// Cutting a file rewrites it from a copy of its tail: two requests cutting the same file at
// once would interleave their writes, and a read during a cut would see a half-written file.
// Cuts, reads and truncations therefore take turns (the proxy program's appends are the one
// writer this cannot order).
std::mutex& logFilesMutex() {
    static std::mutex mu;
    return mu;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (true) {
        const size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            // The text's final line feed leaves an empty last piece that is no line.
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

}  // namespace

json::Json toJson(const logEntry& entry) {
    json::Json j = json::Json::object();
    j["source"] = entry.Source;
    j["line"] = entry.Line;
    if (!entry.Level.empty()) j["level"] = entry.Level;
    if (!entry.Timestamp.empty()) j["timestamp"] = entry.Timestamp;
    return j;
}

std::vector<logEntry> readLogFile(const fs::Folder& folder, std::string_view name, std::string_view source, int64_t limit,
                                  uint64_t tailBytes) {
    const bool bounded = tailBytes < logMaxBytes;
    std::string raw;
    {
        const std::lock_guard lock(logFilesMutex());
        trimFileToBytes(folder, name, logMaxBytes);
        // Bounded even when the cut could not be written, or the file grew since. One byte more
        // than the bound tells whether the file goes on before it.
        auto data = folder.readTail(name, bounded ? tailBytes + 1 : logMaxBytes);
        if (!data) return {};
        raw = std::move(*data);
    }
    if (bounded && raw.size() > tailBytes) {
        const size_t nl = raw.find('\n');
        raw.erase(0, nl == std::string::npos ? raw.size() : nl + 1);
    }
    // A cut at a fixed byte count can split a character; such bytes read as U+FFFD, so every
    // text in the answer is valid UTF-8.
    if (!isValidUtf8(raw)) raw = toValidUtf8(raw);

    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        text += raw[i];
    }

    auto lines = splitLines(text);
    // Blank lines count towards the limit; they are skipped only below.
    if (limit > 0 && lines.size() > static_cast<uint64_t>(limit)) {
        lines.erase(lines.begin(), lines.end() - limit);
    }

    std::vector<logEntry> entries;
    for (const std::string_view rawLine : lines) {
        const std::string_view line = trimSpace(rawLine);
        if (line.empty()) continue;
        auto [timestamp, rest] = splitTimestamp(line);
        entries.push_back({std::string(source), std::move(rest), detectLogLevel(line, source), std::move(timestamp)});
    }
    return entries;
}

std::string detectLogLevel(std::string_view line, std::string_view source) {
    const std::string lower = toLowerAscii(line);
    if (lower.find("error") != std::string::npos) return "error";
    if (lower.find("warn") != std::string::npos) return "warning";
    if (lower.find("debug") != std::string::npos) return "debug";
    if (source == "xray-error") return "warning";
    return "info";
}

void trimFileToBytes(const fs::Folder& folder, std::string_view name, uint64_t maxBytes) {
    auto info = folder.stat(name);
    if (!info || info->kind != fs::EntryKind::file || info->size <= maxBytes) return;
    // Both steps open the name as a plain file of the folder: a link put there meanwhile is
    // refused, never cut through.
    auto tail = folder.readTail(name, maxBytes);
    if (!tail) return;
    (void)folder.overwrite(name, *tail);
}

Status truncateFile(const fs::Folder& folder, std::string_view name) {
    const std::lock_guard lock(logFilesMutex());
    return folder.truncate(name);
}

}  // namespace zelk::logs
