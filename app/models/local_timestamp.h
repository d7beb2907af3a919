#pragma once
// An instant to the microsecond, written and read as a local ISO 8601 date and time
// ("2024-05-01T13:04:05.123", with three more digits only when the microseconds are not zero,
// no zone). Qt's own date and time stop at the millisecond.

#include <optional>

#include <QDateTime>
#include <QString>
#include <QStringView>

namespace zelk::app {

struct LocalTimestamp {
    qint64 microsSinceEpoch = 0;

    static LocalTimestamp fromDateTime(const QDateTime& t);
    QDateTime toDateTime() const;
    QString toIso8601() const;

    // Year-month-day, optionally "T" (or a blank) and hours, minutes, seconds and a fraction,
    // optionally "Z" or an offset; without a zone the time is local. Nothing for other forms
    // and impossible dates or times.
    static std::optional<LocalTimestamp> parseIso8601(QStringView text);

    bool operator==(const LocalTimestamp&) const = default;
};

}  // namespace zelk::app
