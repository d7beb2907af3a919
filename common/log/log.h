#pragma once
// The core's and the updater's log: one line per event on standard error, prefixed with the
// local date and time as "2006/01/02 15:04:05 ".

#include <functional>
#include <string>
#include <string_view>

namespace zelk::log {

// Writes one line; the prefix and the newline are added here. Safe from any thread.
void line(std::string_view message);

// Tests capture lines here instead of standard error; an empty function restores stderr.
void setSink(std::function<void(std::string_view)> sink);

// Every line, as written (prefix and newline included), also goes here, after standard error or
// the sink and under the same lock, so the copy keeps the lines' order. An empty function ends it.
void setCopy(std::function<void(std::string_view)> copy);

// "2006/01/02 15:04:05" of the current local time.
std::string localTimestamp();

}  // namespace zelk::log
