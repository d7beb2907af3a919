#include "updater_log.h"

#include <cstdio>
#include <cstdlib>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"

namespace zelk::updater {
namespace {

std::FILE* g_log = nullptr;

bool matchesOldLog(const std::string& name) {
    return name.size() >= 12 && startsWith(name, "updater-") && endsWith(name, ".log");
}

}  // namespace

std::string formatLogLine(const Time& when, std::string_view message) {
    const CivilTime c = toLocalCivil(when);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    std::string line = buf;
    // The local offset from UTC at that instant: the local wall-clock fields read back as UTC.
    const auto asUtc = parseRFC3339(line + "Z");
    const int64_t offset = asUtc ? asUtc->seconds - when.seconds : 0;
    if (offset == 0) {
        line += 'Z';
    } else {
        const int64_t minutes = std::llabs(offset) / 60;
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', static_cast<long long>(minutes / 60),
                      static_cast<long long>(minutes % 60));
        line += buf;
    }
    line += ' ';
    line += message;
    line += '\n';
    return line;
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
    g_log = *file;
    return {path, true};
}

void closeLogger() {
    if (g_log) std::fclose(g_log);
    g_log = nullptr;
}

void logf(std::string_view message) {
    if (!g_log) return;
    const std::string line = formatLogLine(Time::now(), message);
    std::fwrite(line.data(), 1, line.size(), g_log);
    std::fflush(g_log);
}

}  // namespace zelk::updater
