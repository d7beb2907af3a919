#pragma once
// The engine's in-memory log: the last 1000 records, each also echoed to the host process's
// console, given back as formatted lines. One Logger per engine, shared by counted reference.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/time.h"

namespace zelk::engine {

// A lower number is more severe.
enum class EngineLogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE": bare, never padded.
const char* log_level_name(EngineLogLevel level);

struct EngineLogEntry {
    std::string message;
    CivilTime timestamp;  // local time at the moment of logging
    EngineLogLevel level = EngineLogLevel::Info;
};

// "[2025-03-07 14:05:09.042] INFO: message" (milliseconds cut, not rounded).
std::string format_entry(const EngineLogEntry& entry);

class Logger {
public:
    static constexpr size_t kCapacity = 1000;

    // Empty, level INFO, echo on: the engine relies on exactly these settings.
    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Callable from any thread; never fails towards the caller. A record less severe than the
    // logger's level is neither stored nor echoed.
    void log(EngineLogLevel level, std::string_view message);
    void error(std::string_view message) { log(EngineLogLevel::Error, message); }
    void warn(std::string_view message) { log(EngineLogLevel::Warn, message); }
    void info(std::string_view message) { log(EngineLogLevel::Info, message); }
    void debug(std::string_view message) { log(EngineLogLevel::Debug, message); }
    void trace(std::string_view message) { log(EngineLogLevel::Trace, message); }
    // Whether a record of this level would be kept: the packet paths ask before they build a
    // message, so a level that is off costs nothing per packet.
    bool enabled(EngineLogLevel level) const {
        return static_cast<uint8_t>(level) <= static_cast<uint8_t>(level_.load(std::memory_order_relaxed));
    }

    // The newest max records, formatted, oldest first.
    std::vector<std::string> get_logs(size_t max) const;

private:
    // Records live in a ring of kCapacity slots reserved at construction; head_ is the oldest
    // once the ring is full.
    mutable std::shared_mutex entries_mutex_;
    std::vector<EngineLogEntry> entries_;
    size_t head_ = 0;

    std::atomic<EngineLogLevel> level_ = EngineLogLevel::Info;

    const bool echo_ = true;
};

}  // namespace zelk::engine
