#include "app/models/usage_report.h"

#include <cmath>

namespace zelk::app {
namespace {

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

void putText(json::Json& obj, const char* key, const std::optional<QString>& value) {
    if (value && !value->isEmpty()) obj[key] = value->toStdString();
}

void putFigure(json::Json& obj, const char* key, const std::optional<double>& value) {
    if (value) obj[key] = finiteOrZero(*value);
}

}  // namespace

json::Json UsageReport::toJson() const {
    json::Json obj = json::Json::object();
    obj["rx_bytes"] = rxBytes;
    obj["tx_bytes"] = txBytes;
    obj["connected"] = connected;
    putText(obj, "server_name", serverName);
    putText(obj, "server_address", serverAddress);
    putText(obj, "protocol", protocol);
    obj["speed_mbps"] = finiteOrZero(speedMbps);
    putFigure(obj, "latency_ms", latencyMs);
    putFigure(obj, "jitter_ms", jitterMs);
    putFigure(obj, "loss_pct", lossPct);
    putText(obj, "session_started_at", sessionStartedAt);
    return obj;
}

}  // namespace zelk::app
