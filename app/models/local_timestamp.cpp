#include "app/models/local_timestamp.h"

#include <QRegularExpression>

namespace zelk::app {
namespace {

qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Digits of a fraction of a second as microseconds: the first six count, later ones are cut.
int fractionMicros(QStringView digits) {
    int us = 0;
    for (int i = 0; i < 6; ++i) us = us * 10 + (i < digits.size() ? digits[i].digitValue() : 0);
    return us;
}

}  // namespace

LocalTimestamp LocalTimestamp::fromDateTime(const QDateTime& t) { return {t.toMSecsSinceEpoch() * 1000}; }

QDateTime LocalTimestamp::toDateTime() const {
    return QDateTime::fromMSecsSinceEpoch(floorDiv(microsSinceEpoch, 1000), Qt::LocalTime);
}

QString LocalTimestamp::toIso8601() const {
    QString out = toDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    const qint64 micros = microsSinceEpoch - floorDiv(microsSinceEpoch, 1000) * 1000;
    if (micros != 0) out += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return out;
}

std::optional<LocalTimestamp> LocalTimestamp::parseIso8601(QStringView text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?(?:[zZ]|[-+]\d\d(?::?\d\d)?))?)?$)"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.capturedView(1).toInt(), m.capturedView(2).toInt(), m.capturedView(3).toInt());
    const QTime time(m.capturedView(4).toInt(), m.capturedView(5).toInt(), m.capturedView(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    const int micros = fractionMicros(m.capturedView(7));

    const QStringView zone = m.capturedView(8).trimmed();
    QDateTime at;
    if (zone.isEmpty()) {
        at = QDateTime(date, time, Qt::LocalTime);
    } else {
        int offset = 0;
        if (zone != u"z" && zone != u"Z") {
            const QString digits = zone.mid(1).toString().remove(QLatin1Char(':'));
            offset = digits.left(2).toInt() * 3600 + (digits.size() > 2 ? digits.mid(2, 2).toInt() * 60 : 0);
            if (zone[0] == u'-') offset = -offset;
        }
        at = QDateTime(date, time, Qt::UTC).addSecs(-offset);
    }
    if (!at.isValid()) return std::nullopt;
    return LocalTimestamp{at.toMSecsSinceEpoch() * 1000 + micros};
}

}  // namespace zelk::app
