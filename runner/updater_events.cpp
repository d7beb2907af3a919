#include "runner/updater_events.h"

#include "common/json/json.h"

namespace zelk::runner {
namespace {

const QByteArray kPrefix = QByteArrayLiteral("ZELK_UPDATER_EVENT ");

QString text(const json::Json& o, const char* key) {
    const auto v = o.find(key);
    return v != o.end() && v->is_string() ? QString::fromStdString(v->get<std::string>()) : QString();
}

qint64 number(const json::Json& o, const char* key) {
    const auto v = o.find(key);
    if (v == o.end() || !v->is_number()) return 0;
    return v->is_number_float() ? qint64(v->get<double>()) : v->get<qint64>();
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
    // The updater's output, read by the rule of every outside text (linear, a nesting limit).
    const auto doc = json::parse(std::string_view(body.constData(), size_t(body.size())));
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Json& o = *doc;
    if (const auto type = o.find("type"); type == o.end() || !type->is_string()) return std::nullopt;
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
