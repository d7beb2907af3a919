#pragma once
// The engine's traffic counters, kept over its whole life.

#include <cstdint>
#include <string>

namespace zelk::engine {

struct EngineStats {
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    uint64_t packets_sent = 0;
    uint64_t packets_received = 0;
    uint64_t connection_time = 0;  // nothing writes it
    uint64_t last_activity = 0;    // whole seconds since 1970 of the last counted packet

    // One compact JSON object, members sorted by key:
    // {"bytes_received":0,"bytes_sent":0,"connection_time":0,"last_activity":0,"packets_received":0,"packets_sent":0}
    std::string to_json() const;
};

}  // namespace zelk::engine
