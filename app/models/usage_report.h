#pragma once
// One usage and link-quality report: what the caller measured, and the JSON object the maker's
// web API receives (its signature members are added by the sender).

#include <cstdint>
#include <optional>

#include <QString>

#include "common/json/json.h"

namespace zelk::app {

struct UsageReport {
    int64_t rxBytes = 0;  // received since the caller's previous report
    int64_t txBytes = 0;  // sent since the caller's previous report
    bool connected = false;
    std::optional<QString> serverName;
    std::optional<QString> serverAddress;  // address, ":" and port
    std::optional<QString> protocol;
    double speedMbps = 0;
    std::optional<double> latencyMs;
    std::optional<double> jitterMs;
    std::optional<double> lossPct;
    std::optional<QString> sessionStartedAt;

    // The members from "rx_bytes" to "session_started_at", in that order: texts only when given
    // and not empty, figures only when given. A figure that is not finite is sent as 0 (JSON has
    // no NaN or infinity; a null would be a different type to the service).
    json::Json toJson() const;
};

}  // namespace zelk::app
