#include "engine/src/lib/stats.h"

namespace zelk::engine {

std::string EngineStats::to_json() const {
    auto member = [](const char* key, uint64_t value) { return std::string("\"") + key + "\":" + std::to_string(value); };
    return "{" + member("bytes_received", bytes_received) + "," + member("bytes_sent", bytes_sent) + "," +
           member("connection_time", connection_time) + "," + member("last_activity", last_activity) + "," +
           member("packets_received", packets_received) + "," + member("packets_sent", packets_sent) + "}";
}

}  // namespace zelk::engine
