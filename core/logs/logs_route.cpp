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

std::filesystem::path logPath(const std::filesystem::path& dataDir, const proxyLog& log) {
    return dataDir / "logs" / log.file;
}

}  // namespace

int64_t logLimit(std::optional<std::string_view> value) {
    int64_t limit = 0;
    if (!value || !parseInt64(*value, limit) || limit <= 0) return defaultLogLimit;
    return std::min(limit, maxLogLimit);
}

json::Json readProxyLogs(const std::filesystem::path& dataDir, int64_t limit) {
    json::Json logs = json::Json::array();
    for (const proxyLog& log : {kAccessLog, kErrorLog}) {
        for (const logEntry& entry : readLogFile(logPath(dataDir, log), log.source, limit, logReadBytes)) {
            logs.push_back(toJson(entry));
        }
    }
    json::Json body = json::Json::object();
    body["logs"] = std::move(logs);
    return body;
}

void clearProxyLogs(const std::filesystem::path& dataDir) {
    for (const proxyLog& log : {kErrorLog, kAccessLog}) (void)truncateFile(logPath(dataDir, log));
}

}  // namespace zelk::logs
