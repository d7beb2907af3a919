#pragma once
// The statistics record the main screen's statistics loop reads: six signed 64-bit counters under
// the keys of the engine's statistics export. The core fills only the byte counts and the
// connection time.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <QString>

#include "common/json/json.h"

namespace zelk::app {

struct ConnectionStats {
    int64_t bytesSent = 0;
    int64_t bytesReceived = 0;
    int64_t packetsSent = 0;
    int64_t packetsReceived = 0;
    int64_t connectionTime = 0;  // whole seconds
    int64_t lastActivity = 0;

    // Each counter from its key: an integer as it is, a real number truncated towards zero, a
    // text parsed as a decimal integer; anything else, or an absent key, gives 0.
    static ConnectionStats fromMap(const json::Json& map);
    static ConnectionStats empty() { return {}; }

    // The six keys in declared order.
    json::Json toMap() const;
    std::string toJson() const;
    std::chrono::seconds duration() const { return std::chrono::seconds(connectionTime); }

    // "512 B", "1.5 KB", "1.0 MB", "1.00 GB" (rounded half up).
    static QString formatBytes(int64_t n);
    // "1h 2m 5s", "1m 5s", "7s".
    static QString formatDuration(std::chrono::seconds d);
    QString toString() const;

    size_t hash() const;
    bool operator==(const ConnectionStats&) const = default;
};

}  // namespace zelk::app

template <>
struct std::hash<zelk::app::ConnectionStats> {
    size_t operator()(const zelk::app::ConnectionStats& s) const noexcept { return s.hash(); }
};
