#pragma once
// The one log of every program: each line is the time, a blank and the message, ended by one
// line feed. The time is the program's clock style: the core and the app write the local time
// as "2006/01/02 15:04:05"; the updater writes RFC 3339 with its offset
// ("2006-01-02T15:04:05+07:00"), as its log file always has. Where the lines go is decided once
// per program, by its main, through route().

#include <functional>
#include <string>
#include <string_view>

#include "common/base/time.h"

namespace zelk::log {

enum class Clock {
    local,    // "2006/01/02 15:04:05", local time
    rfc3339,  // "2006-01-02T15:04:05+07:00", local time with its offset ("Z" for UTC)
};

// The time of a line in the clock's style.
std::string timeText(Clock clock, const Time& when);

// "<time> <message>\n": the one line format. A message that already ends in a line feed gets
// no second one.
std::string formatLine(Clock clock, const Time& when, std::string_view message);

// Where a program's lines go. The default (no route set) is the local clock on standard error.
struct Route {
    Clock clock = Clock::local;
    bool standardError = true;
    // Every line, as written, also goes here, after standard error and under the same lock, so
    // the copy keeps the lines' order (the core's and the updater's log file). Empty: none.
    std::function<void(std::string_view)> file;
};

// The program's decision, made once in its main before the first line matters.
void route(Route r);

// Writes one line the way the route says. Safe from any thread.
void line(std::string_view message);

// Tests capture lines here instead of standard error; an empty function restores stderr. The
// route's file still gets every line.
void setSink(std::function<void(std::string_view)> sink);

// "2006/01/02 15:04:05" of the current local time.
std::string localTimestamp();

}  // namespace zelk::log
