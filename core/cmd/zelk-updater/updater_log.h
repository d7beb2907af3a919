#pragma once
// updater.log in the "logs" folder of the application folder: one line per message in the one
// line format of common/log, with the local time in RFC 3339 form to the second with its offset.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/time.h"

namespace zelk::updater {

struct LogFile {
    std::filesystem::path path;  // empty when there is no log
    bool open = false;
};

// Starts <appDirValue trimmed>/logs/updater.log afresh (a new file renamed over the old one)
// after deleting the folder's old "updater-*.log" files. Without an app folder, when the folder
// or file cannot be made, or when either is a link, there is no log and logf discards its lines;
// nothing is reported.
LogFile initLogger(std::string_view appDirValue);
void closeLogger();

// Appends one line to the log (or discards it when there is none).
void logf(std::string_view message);
// Appends whole lines, as written, to the log (or discards them when there is none).
void appendToLog(std::string_view text);

// The updater's lines, its own and those of the shared code (common/log), go to this log only,
// in the one line format with the RFC 3339 clock. The updater's main calls this first.
void routeLogLines();

// "2006-01-02T15:04:05+07:00 message\n" in local time ("Z" for a zero offset).
std::string formatLogLine(const Time& when, std::string_view message);

}  // namespace zelk::updater
