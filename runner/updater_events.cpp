#include "runner/updater_events.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace zelk::runner {
namespace {

const QByteArray kPrefix = QByteArrayLiteral("ZELK_UPDATER_EVENT ");

QString text(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

qint64 number(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toInteger() : 0;
}

QString bytesText(qint64 bytes) {
    const double mb = double(bytes) / (1024.0 * 1024.0);
    if (mb >= 1.0) return QStringLiteral("%1 MB").arg(mb, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 0);
}

}  // namespace

std::optional<UpdaterEvent> parseUpdaterEvent(const QByteArray& line) {
    QByteArray body = line;
    if (body.endsWith('\r')) body.chop(1);
    if (!body.startsWith(kPrefix)) return std::nullopt;
    body.remove(0, kPrefix.size());
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.value(QLatin1String("type")).isString()) return std::nullopt;
    UpdaterEvent ev;
    ev.type = text(o, "type");
    ev.status = text(o, "status");
    ev.detail = text(o, "detail");
    ev.downloaded = number(o, "downloaded");
    ev.total = number(o, "total");
    ev.speed = number(o, "speed");
    ev.message = text(o, "message");
    return ev;
}

QString progressText(qint64 downloaded, qint64 total) {
    if (total <= 0) return bytesText(downloaded);
    return QStringLiteral("%1 of %2").arg(bytesText(downloaded), bytesText(total));
}

QString speedText(qint64 bytesPerSecond) {
    if (bytesPerSecond <= 0) return {};
    return bytesText(bytesPerSecond) + QStringLiteral("/s");
}

}  // namespace zelk::runner
