#pragma once
// One proxy log record as the logs screen shows it, read from the core's log route: the line
// with its source in front, its severity, and its time (UTC when the core wrote a zone, local
// when it wrote none, the time of reading when it wrote none at all).

#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>

#include "common/json/json.h"

namespace zelk::app {

// In declaration order; a value's name is its identifier.
enum class LogLevel { error, warning, info, debug, trace };

struct LogEntry {
    QDateTime timestamp;
    LogLevel level = LogLevel::info;
    QString message;

    // Nothing for a record without a usable "line". `readAt` stands in for a missing or
    // unreadable time.
    static std::optional<LogEntry> fromRecord(const json::Json& record, const QDateTime& readAt);
};

// "error", "warning", "info", "debug" or "trace".
QString levelName(LogLevel level);
// Case-insensitive: "error", "warn"/"warning", "debug", "trace"; anything else is info.
LogLevel parseLevel(const QString& text);
// Hours, minutes and seconds of the time as it is held (a UTC time shows its UTC clock) and the
// hundredths: "09:05:07.98".
QString formatLogTime(const QDateTime& t);
// The entries a filter chip shows: all of them for "All", else those whose level name is the
// chip's label in lower case, in their order.
QList<LogEntry> filterLogs(const QList<LogEntry>& logs, const QString& chip);

}  // namespace zelk::app
