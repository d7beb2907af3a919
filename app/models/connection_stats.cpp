#include "app/models/connection_stats.h"

#include <cmath>
#include <limits>

#include "common/base/strings.h"

namespace zelk::app {
namespace {

constexpr const char* kKeys[] = {"bytes_sent",       "bytes_received",  "packets_sent",
                                 "packets_received", "connection_time", "last_activity"};

int64_t saturate(double v) {
    constexpr double kMax = 9223372036854775807.0;
    if (std::isnan(v)) return 0;
    if (v >= kMax) return std::numeric_limits<int64_t>::max();
    if (v <= -kMax) return std::numeric_limits<int64_t>::min();
    return int64_t(std::trunc(v));
}

int64_t counter(const json::Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end()) return 0;
    const json::Json& v = *it;
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return saturate(v.get<double>());
    if (v.is_string()) {
        int64_t n = 0;
        return parseInt64(v.get<std::string>(), n) ? n : 0;
    }
    return 0;
}

// q.ff with `digits` decimals of n / unit, rounded half up; n is at least unit here, so the
// quotient and the scaled remainder both stay far from overflow.
QString scaled(int64_t n, int64_t unit, int digits) {
    const int64_t scale = digits == 1 ? 10 : 100;
    const int64_t q = n / unit;
    const int64_t r = n % unit;
    const int64_t fixed = q * scale + (r * scale + unit / 2) / unit;
    return QStringLiteral("%1.%2").arg(fixed / scale).arg(fixed % scale, digits, 10, QLatin1Char('0'));
}

}  // namespace

ConnectionStats ConnectionStats::fromMap(const json::Json& map) {
    if (!map.is_object()) return {};
    return {counter(map, kKeys[0]), counter(map, kKeys[1]), counter(map, kKeys[2]),
            counter(map, kKeys[3]), counter(map, kKeys[4]), counter(map, kKeys[5])};
}

json::Json ConnectionStats::toMap() const {
    json::Json m = json::Json::object();
    const int64_t values[] = {bytesSent, bytesReceived, packetsSent, packetsReceived, connectionTime, lastActivity};
    for (size_t i = 0; i < std::size(kKeys); ++i) m[kKeys[i]] = values[i];
    return m;
}

std::string ConnectionStats::toJson() const { return json::dumpCompact(toMap()); }

QString ConnectionStats::formatBytes(int64_t n) {
    constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (n < kKiB) return QString::number(n) + QStringLiteral(" B");
    if (n < kMiB) return scaled(n, kKiB, 1) + QStringLiteral(" KB");
    if (n < kGiB) return scaled(n, kMiB, 1) + QStringLiteral(" MB");
    return scaled(n, kGiB, 2) + QStringLiteral(" GB");
}

QString ConnectionStats::formatDuration(std::chrono::seconds d) {
    const int64_t total = d.count();
    const int64_t h = total / 3600;
    const int64_t m = total / 60 - 60 * h;
    const int64_t s = total - 60 * (total / 60);
    if (h >= 1) return QStringLiteral("%1h %2m %3s").arg(h).arg(m).arg(s);
    if (m >= 1) return QStringLiteral("%1m %2s").arg(m).arg(s);
    return QStringLiteral("%1s").arg(s);
}

QString ConnectionStats::toString() const {
    return QStringLiteral("ConnectionStats(sent: ") + formatBytes(bytesSent) + QStringLiteral(", received: ") +
           formatBytes(bytesReceived) + QStringLiteral(", packets: ") + QString::number(packetsSent + packetsReceived) +
           QStringLiteral(", duration: ") + formatDuration(duration()) + QLatin1Char(')');
}

size_t ConnectionStats::hash() const {
    size_t h = 17;
    for (const int64_t v : {bytesSent, bytesReceived, packetsSent, packetsReceived, connectionTime, lastActivity}) {
        h = h * 31 + std::hash<int64_t>{}(v);
    }
    return h;
}

}  // namespace zelk::app
