#include "core/logs/logs_route.h"

#include <algorithm>

#include "common/base/strings.h"
#include "core/logs/log_files.h"

namespace zelk::logs {
namespace {

struct proxyLog {
    const char* file;
    const char* source;
};
constexpr proxyLog kAccessLog{"xray-access.log", "xray-access"};
constexpr proxyLog kErrorLog{"xray-error.log", "xray-error"};

// The logs folder as it is now; nothing when it is missing or not a plain folder.
std::optional<fs::Folder> logsFolder(const std::filesystem::path& coreDir) {
    auto folder = fs::Folder::open(coreDir, "logs");
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

}  // namespace

int64_t logLimit(std::optional<std::string_view> value) {
    int64_t limit = 0;
    if (!value || !parseInt64(*value, limit) || limit <= 0) return defaultLogLimit;
    return std::min(limit, maxLogLimit);
}

json::Json readProxyLogs(const std::filesystem::path& coreDir, int64_t limit) {
    json::Json logs = json::Json::array();
    if (const auto folder = logsFolder(coreDir)) {
        for (const proxyLog& log : {kAccessLog, kErrorLog}) {
            for (const logEntry& entry : readLogFile(*folder, log.file, log.source, limit, logReadBytes))
                logs.push_back(toJson(entry));
        }
    }
    json::Json body = json::Json::object();
    body["logs"] = std::move(logs);
    return body;
}

void clearProxyLogs(const std::filesystem::path& coreDir) {
    const auto folder = logsFolder(coreDir);
    if (!folder) return;
    for (const proxyLog& log : {kErrorLog, kAccessLog}) (void)truncateFile(*folder, log.file);
}

}  // namespace zelk::logs
