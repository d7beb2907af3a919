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

QString updaterFailureText(const QString& message) {
    struct Step {
        const char* starts;  // the updater's message begins with this
        const char* says;
    };
    // The updater's own failure messages, first match wins ("fetch manifest" before its longer
    // twin is fine: both say the same).
    static const Step steps[] = {
        {"manifest and app-dir are required",
         "This update was started without the details it needs. Check for updates again in ZelkVPN."},
        {"resolve app-dir", "The ZelkVPN folder could not be found. Please reinstall ZelkVPN."},
        {"elevate", "Installing the update needs administrator permission, which was not given."},
        {"wait for processes",
         "ZelkVPN did not close in time for the update. Restart your computer and check for updates again."},
        {"fetch manifest", "The update's details could not be downloaded. Check your internet connection and try again."},
        {"manifest ", "The update server offered an update that is not valid. Try again later."},
        {"version compare", "The update server offered an update that is not valid. Try again later."},
        {"refusing downgrade", "The offered version is older than the one installed, so it was not installed."},
        {"temp dir", "There is no room to prepare the update. Free some disk space and try again."},
        {"download:", "The update could not be downloaded. Check your internet connection and try again."},
        {"sha256:", "The downloaded update was damaged on its way. Try again."},
        {"unzip:", "The downloaded update could not be unpacked. Try again."},
        {"copy:",
         "The new files could not be put in place. Close any program that uses the ZelkVPN folder and try "
         "again."},
        {"launch:", "The update is installed, but ZelkVPN could not start again. Start it from the Start menu."},
    };
    for (const Step& step : steps)
        if (message.startsWith(QLatin1String(step.starts))) return QString::fromLatin1(step.says);
    return QStringLiteral("The update could not be completed. Try again later.");
}

}  // namespace zelk::runner
