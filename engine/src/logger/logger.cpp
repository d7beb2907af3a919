#include "engine/src/logger/logger.h"

#include <cstdio>
#include <mutex>

#include "engine/src/support/console.h"

namespace zelk::engine {

const char* log_level_name(EngineLogLevel level) {
    switch (level) {
    case EngineLogLevel::Error: return "ERROR";
    case EngineLogLevel::Warn: return "WARN";
    case EngineLogLevel::Info: return "INFO";
    case EngineLogLevel::Debug: return "DEBUG";
    case EngineLogLevel::Trace: return "TRACE";
    }
    return "TRACE";
}

std::string format_entry(const EngineLogEntry& entry) {
    const CivilTime& t = entry.timestamp;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, static_cast<int>(t.nanos / 1'000'000));
    std::string line = stamp;
    line += log_level_name(entry.level);
    line += ": ";
    line += entry.message;
    return line;
}

Logger::Logger() { entries_.reserve(kCapacity); }

void Logger::log(EngineLogLevel level, std::string_view message) {
    if (!enabled(level)) return;
    EngineLogEntry entry{std::string(message), toLocalCivil(Time::now()), level};

    if (echo_) {
        // The echo is diagnostic only: a console that cannot be written does not stop storing.
        const std::string line = format_entry(entry);
        if (level <= EngineLogLevel::Warn) {
            print_err(line);
        } else {
            print_out(line);
        }
    }

    std::unique_lock lock(entries_mutex_);
    if (entries_.size() < kCapacity) {
        entries_.push_back(std::move(entry));
    } else {
        entries_[head_] = std::move(entry);
        head_ = (head_ + 1) % kCapacity;
    }
}

std::vector<std::string> Logger::get_logs(size_t max) const {
    std::shared_lock lock(entries_mutex_);
    const size_t count = entries_.size();
    const size_t keep = max < count ? max : count;
    std::vector<std::string> lines;
    lines.reserve(keep);
    // Oldest record sits at head_ once the ring has wrapped, at 0 before.
    for (size_t i = count - keep; i < count; ++i) {
        lines.push_back(format_entry(entries_[(head_ + i) % count]));
    }
    return lines;
}

}  // namespace zelk::engine
