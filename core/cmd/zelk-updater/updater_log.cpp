#include "updater_log.h"

#include <cstdio>
#include <mutex>

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/log/log.h"
#include "common/update/folder.h"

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

static void cleanupUpdaterLogs(const update::Folder& folder) {
    auto names = folder.list();
    if (!names) return;
    for (const auto& name : *names) {
        if (matchesOldLog(name)) static_cast<void>(folder.removeFile(name));
    }
}

LogFile initLogger(std::string_view appDirValue) {
    const std::string_view dir = trimSpace(appDirValue);
    if (dir.empty()) return {};
    const std::filesystem::path appDir = fs::pathFromText(dir);
    if (!fs::createDirs(appDir, 0755)) return {};
    auto app = update::Folder::open(appDir, update::FolderAccess::write);
    if (!app) return {};
    // A link in the log folder's or the log's place (to a folder or file outside the program
    // folder) is not written through: the run goes on without a log rather than clear or
    // truncate files out there.
    auto type = app->type("logs");
    if (!type) return {};
    if (*type == update::EntryType::missing && !app->makeFolder("logs")) return {};
    auto folder = app->openFolder("logs");
    if (!folder) return {};
    cleanupUpdaterLogs(*folder);
    auto fileType = folder->type("updater.log");
    if (!fileType || (*fileType != update::EntryType::missing && *fileType != update::EntryType::file)) return {};
    // A new file renamed over the old log, never the old one truncated: a hard link's other name
    // keeps its bytes.
    uint8_t rnd[4] = {};
    static_cast<void>(randomFill(rnd, sizeof rnd));
    std::string fresh = "updater.log.new-";
    for (uint8_t b : rnd) fresh += std::to_string(b);
    auto created = folder->createFile(fresh, 0644);
    if (!created) return {};
    if (!folder->rename(fresh, *folder, "updater.log")) {
        created->close();
        static_cast<void>(folder->removeFile(fresh));
        return {};
    }
    auto file = created->release("wb");
    if (!file) return {};
    closeLogger();
    std::lock_guard lock(g_mu);
    g_log = *file;
    return {folder->pathOf("updater.log"), true};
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
