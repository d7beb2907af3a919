#pragma once
// Event lines on standard output for a program that starts the updater and reads its output:
// "ZELK_UPDATER_EVENT " and one compact JSON object per line.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zelk::updater {

inline constexpr const char* kEventPrefix = "ZELK_UPDATER_EVENT";

struct updaterEvent {
    std::string type;
    std::string status;
    std::string detail;
    int64_t downloaded = 0;
    int64_t total = 0;  // -1: the server announced no length
    int64_t speed = 0;  // bytes per second
    std::string message;
};

// The whole line, prefix and line feed included. Members that are empty or 0 are left out;
// "<", ">", "&" are escaped and ill-formed UTF-8 is replaced.
std::string encodeEvent(const updaterEvent& ev);

// Writes one event line with a single unbuffered write; a failed write is ignored.
void emitEvent(const updaterEvent& ev);
void emitStatus(std::string_view status, std::string_view detail);
void emitProgress(int64_t downloaded, int64_t total, int64_t speed);
void emitError(std::string_view message);
void emitDone();

// Tests capture the lines here; an empty function restores standard output.
void setEventOutput(std::function<void(std::string_view)> out);

}  // namespace zelk::updater
