#include "updater_log.h"

#include <cstdio>
#include <mutex>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/log/log.h"
#include "platform.h"

namespace zelk::updater {
namespace {

std::mutex g_mu;  // the shared code's lines may come from any thread
std::FILE* g_log = nullptr;

bool matchesOldLog(const std::string& name) {
    return name.size() >= 12 && startsWith(name, "updater-") && endsWith(name, ".log");
}

}  // namespace

std::string formatLogLine(const Time& when, std::string_view message) {
    return log::formatLine(log::Clock::rfc3339, when, message);
}

void cleanupUpdaterLogs(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (matchesOldLog(fs::pathText(it->path().filename()))) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

LogFile initLogger(std::string_view appDirValue) {
    const std::string_view dir = trimSpace(appDirValue);
    if (dir.empty()) return {};
    const std::filesystem::path folder = fs::pathFromText(dir) / "logs";
    // A link in the log's place (to a folder or file outside the program folder) is not written
    // through: the run goes on without a log rather than clear or truncate files out there.
    auto folderKind = entryKind(folder);
    if (!folderKind || *folderKind == EntryKind::link) return {};
    if (!fs::createDirs(folder, 0755)) return {};
    cleanupUpdaterLogs(folder);
    const std::filesystem::path path = folder / "updater.log";
    auto fileKind = entryKind(path);
    if (!fileKind || (*fileKind != EntryKind::missing && *fileKind != EntryKind::file)) return {};
    auto file = createTruncated(path, 0644);
    if (!file) return {};
    closeLogger();
    std::lock_guard lock(g_mu);
    g_log = *file;
    return {path, true};
}

void closeLogger() {
    std::lock_guard lock(g_mu);
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

void appendToLog(std::string_view text) {
    std::lock_guard lock(g_mu);
    if (!g_log) return;
    std::fwrite(text.data(), 1, text.size(), g_log);
    std::fflush(g_log);
}

void logf(std::string_view message) { appendToLog(formatLogLine(Time::now(), message)); }

void routeLogLines() { log::route({.clock = log::Clock::rfc3339, .standardError = false, .file = appendToLog}); }

}  // namespace zelk::updater
