#pragma once
// How the inbound loop reports the packets it could not write to the adapter. Under load
// Wintun's ring fills and refuses one packet after another; a line for each would bury the log
// (it keeps the last 1000 records) and the console. So drops are counted, and at most one line
// per interval says why the latest one was dropped and how many were dropped since the last
// line. A drop after a quiet interval is reported at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/src/error.h"
#include "engine/src/logger/logger.h"

namespace zelk::engine {

inline constexpr std::chrono::seconds kDropReportInterval{1};

class DropReport {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Lines read "<what>: <the latest drop's message> (<n> packet[s] dropped)".
    DropReport(
        std::shared_ptr<Logger> logger, std::string what, std::chrono::steady_clock::duration interval = kDropReportInterval,
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // One packet dropped: reported now when the last line is at least an interval old.
    void dropped(const VpnError& error);
    // Reports the drops counted since the last line once that line is an interval old; the loop
    // calls it after every pass, so a count does not wait for the next drop.
    void tick();
    // Reports whatever is counted, however recent the last line: the loop ends.
    void flush();

private:
    void report(std::chrono::steady_clock::time_point now);
    bool due(std::chrono::steady_clock::time_point now) const;

    std::shared_ptr<Logger> logger_;
    std::string what_;
    std::chrono::steady_clock::duration interval_;
    Clock clock_;
    uint64_t count_ = 0;  // dropped since the last line
    std::string latest_;  // why the latest of them was dropped
    bool reported_ = false;
    std::chrono::steady_clock::time_point last_line_{};
};

}  // namespace zelk::engine
