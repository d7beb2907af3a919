#pragma once
// The statistics card's texts: byte counts and rates in units of 1024, and the connection time
// as MM:SS or HH:MM:SS.

#include <chrono>
#include <cstdint>

#include <QString>

namespace zelk::app::ui {

// "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "1.00 GB"; below 1024 (negatives too) the integer.
QString formatBytes(int64_t n);
// formatBytes + "/s" when n > 0, else "0 B/s".
QString formatRate(int64_t n);
// "00:59", "59:59", "01:00:00", "100:00:00" (truncated to whole seconds).
QString formatDuration(std::chrono::microseconds d);

}  // namespace zelk::app::ui
