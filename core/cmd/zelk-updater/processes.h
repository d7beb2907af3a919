#pragma once
// Waiting for the application's programs to exit, and ending those that do not.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "platform.h"

namespace zelk::updater {

using Clock = std::chrono::steady_clock;

// The passing of time, so the waits can be tested without waiting.
class Timer {
public:
    virtual ~Timer() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleep(Clock::duration d) = 0;
};
Timer& systemTimer();

inline constexpr auto kPollInterval = std::chrono::milliseconds(300);
inline constexpr auto kGracePeriod = std::chrono::seconds(15);

// The comma-separated names, trimmed, empty items dropped, order kept.
std::vector<std::string> splitCSV(std::string_view text);

// Polls every 300 ms until no program of the names runs from the application folder. The one
// force-close comes after 15 s or at the time-out, whichever is first; 15 s after it: "timeout
// waiting for processes". Programs of those names elsewhere are none of its business.
Status waitForProcesses(const std::vector<std::string>& names, const std::filesystem::path& appDir,
                        std::chrono::seconds timeout, ProcessControl& processes, Timer& timer);

// Ends every named program that runs from the application folder, logging "taskkill <name> ok"
// or "taskkill <name> failed: <cause>".
void killProcesses(const std::vector<std::string>& names, const std::filesystem::path& appDir, ProcessControl& processes);

// Starts the program without arguments in the working folder, through the process launcher, to
// outlive the updater; does not wait for it. Its standard handles do not reach the updater's
// output.
Status launchProgram(const std::filesystem::path& program, const std::filesystem::path& workingDir);

}  // namespace zelk::updater
