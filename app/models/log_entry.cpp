#include "app/models/log_entry.h"

#include <QRegularExpression>

#include "app/models/local_timestamp.h"

namespace zelk::app {
namespace {

// A member as text, trimmed; absent, null or not a text gives the empty text.
QString textMember(const json::Json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>()).trimmed();
}

// Whether an ISO 8601 date and time ends in a zone designator ("Z" or an offset) after its
// time of day. A date alone has none: its "-dd" is no offset.
bool hasZone(const QString& text) {
    static const QRegularExpression zone(
        QStringLiteral(R"([T ]\d\d(?::?\d\d(?::?\d\d(?:[.,]\d+)?)?)? ?(?:[zZ]|[-+]\d\d(?::?\d\d)?)$)"));
    return zone.match(text).hasMatch();
}

QDateTime readTime(const QString& text, const QDateTime& readAt) {
    if (text.isEmpty()) return readAt;
    const std::optional<LocalTimestamp> parsed = LocalTimestamp::parseIso8601(text);
    if (!parsed) return readAt;
    const qint64 ms = parsed->toDateTime().toMSecsSinceEpoch();
    return hasZone(text) ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime::fromMSecsSinceEpoch(ms, Qt::LocalTime);
}

}  // namespace

std::optional<LogEntry> LogEntry::fromRecord(const json::Json& record, const QDateTime& readAt) {
    const QString line = textMember(record, "line");
    if (line.isEmpty()) return std::nullopt;
    const QString source = textMember(record, "source");
    LogEntry entry;
    entry.timestamp = readTime(textMember(record, "timestamp"), readAt);
    entry.level = parseLevel(textMember(record, "level"));
    entry.message = source.isEmpty() ? line : QLatin1Char('[') + source + QStringLiteral("] ") + line;
    return entry;
}

QString levelName(LogLevel level) {
    switch (level) {
    case LogLevel::error: return QStringLiteral("error");
    case LogLevel::warning: return QStringLiteral("warning");
    case LogLevel::info: return QStringLiteral("info");
    case LogLevel::debug: return QStringLiteral("debug");
    case LogLevel::trace: return QStringLiteral("trace");
    }
    return QStringLiteral("info");
}

LogLevel parseLevel(const QString& text) {
    const QString word = text.toLower();
    if (word == QLatin1String("error")) return LogLevel::error;
    if (word == QLatin1String("warn") || word == QLatin1String("warning")) return LogLevel::warning;
    if (word == QLatin1String("debug")) return LogLevel::debug;
    if (word == QLatin1String("trace")) return LogLevel::trace;
    return LogLevel::info;
}

QString formatLogTime(const QDateTime& t) {
    const QTime time = t.time();
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(time.hour()) + u':' + two(time.minute()) + u':' + two(time.second()) + u'.' + two(time.msec() / 10);
}

QList<LogEntry> filterLogs(const QList<LogEntry>& logs, const QString& chip) {
    if (chip == QLatin1String("All")) return logs;
    const QString wanted = chip.toLower();
    QList<LogEntry> out;
    for (const LogEntry& e : logs)
        if (levelName(e.level) == wanted) out.append(e);
    return out;
}

}  // namespace zelk::app
