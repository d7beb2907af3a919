#include "app/screens/home/telemetry_records.h"

#include <algorithm>
#include <cmath>

namespace zelk::app::telemetry {
namespace {

const json::Json* member(const json::Json* record, const char* name) {
    if (!record || !record->is_object()) return nullptr;
    const auto it = record->find(name);
    return it == record->end() ? nullptr : &*it;
}

std::optional<double> figure(const json::Json* record, const char* name) {
    const json::Json* v = member(record, name);
    if (!v || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

QString lowerText(const json::Json& item, const char* name) { return textOf(item, name).toLower(); }

// a + b without overflow, held to 0..2^62.
int64_t clampedSum(int64_t a, int64_t b) {
    constexpr int64_t kMax = int64_t(1) << 62;
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? kMax : 0;
    return std::clamp<int64_t>(sum, 0, kMax);
}

}  // namespace

QString textOf(const json::Json& record, const char* name) {
    const json::Json* v = member(&record, name);
    if (!v || v->is_null()) return {};
    if (v->is_string()) return QString::fromStdString(v->get<std::string>());
    return QString::fromStdString(v->dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

QString serverKey(const Profile& profile) {
    const QString country = profile.country.trimmed();
    const QString city = profile.city.trimmed();
    if (!country.isEmpty() && !city.isEmpty()) return country + QStringLiteral(" / ") + profile.cityName();
    if (!city.isEmpty()) return profile.cityName();
    return profile.displayName();
}

RecordsByServer indexByServerName(const json::Json& list) {
    RecordsByServer out;
    if (!list.is_array()) return out;
    for (const json::Json& element : list) {
        if (!element.is_object()) continue;
        const QString key = textOf(element, "server_name");
        if (key.isEmpty()) continue;
        out[key] = element;
    }
    return out;
}

QString formatFigure(double value) {
    // Qt prints the decimal nearest to the double's exact value, a value exactly halfway going
    // away from zero (0.25 gives 0.3, 10.5 gives 11), as the maker's other clients print it.
    return QString::number(value, 'f', value < 10 ? 1 : 0);
}

std::optional<TelemetryRow> telemetryRow(const json::Json* health, const json::Json* metrics) {
    if (!health && !metrics) return std::nullopt;
    TelemetryRow row;
    const QString status = health ? textOf(*health, "status") : QString();
    row.health = (status.isEmpty() ? QStringLiteral("unknown") : status).toUpper();
    auto shown = [](std::optional<double> v, const QString& unit) {
        return v ? formatFigure(*v) + unit : QStringLiteral("-");
    };
    std::optional<double> latency = figure(metrics, "avg_latency_ms");
    if (!latency) latency = figure(health, "latency_ms");
    row.latency = shown(latency, QStringLiteral(" ms"));
    row.loss = shown(figure(metrics, "loss_pct"), QStringLiteral("%"));
    row.speed = shown(figure(metrics, "avg_speed_mbps"), QStringLiteral(" Mbps"));
    return row;
}

int64_t wholeSecondsBetween(const QDateTime& from, const QDateTime& to) { return from.msecsTo(to) / 1000; }

bool reportDue(const QDateTime& lastReportAt, const QDateTime& now) {
    return wholeSecondsBetween(lastReportAt, now) >= kReportSpacing.count();
}

UsageFigures usageFigures(int64_t received, int64_t sent, int64_t reportedReceived, int64_t reportedSent,
                          int64_t elapsedSeconds) {
    // Totals are the core's counters, never negative, so the differences cannot overflow; they
    // are negative when the core's counters started again.
    const int64_t rxDelta = received - reportedReceived;
    const int64_t txDelta = sent - reportedSent;
    const int64_t total = clampedSum(rxDelta, txDelta);
    const int64_t elapsed = std::max<int64_t>(1, elapsedSeconds);
    double speed = double(total) * 8.0 / (double(elapsed) * 1'000'000.0);
    if (!std::isfinite(speed)) speed = 0;
    return UsageFigures{std::max<int64_t>(rxDelta, 0), std::max<int64_t>(txDelta, 0), speed};
}

std::vector<json::Json> notificationItems(const json::Json& list, const std::function<bool(const QString&)>& dismissed) {
    std::vector<json::Json> out;
    if (!list.is_array()) return out;
    for (const json::Json& element : list) {
        if (!element.is_object()) continue;
        const QString id = textOf(element, "id");
        if (!id.isEmpty() && dismissed && dismissed(id)) continue;
        out.push_back(element);
    }
    return out;
}

std::optional<json::Json> pickBanner(const std::vector<json::Json>& items) {
    for (const json::Json& item : items) {
        const json::Json* format = member(&item, "format");
        const QString f = format && !format->is_null() ? lowerText(item, "format") : QStringLiteral("banner");
        if (f == QLatin1String("banner") || f == QLatin1String("popup")) return item;
    }
    return std::nullopt;
}

bool isToast(const json::Json& item) { return lowerText(item, "format") == QLatin1String("toast"); }

bool isDismissible(const json::Json& item) {
    const json::Json* v = member(&item, "dismissible");
    return v && v->is_boolean() && v->get<bool>();
}

QString toastText(const json::Json& item) {
    const QString title = textOf(item, "title");
    const QString message = textOf(item, "message");
    return title.isEmpty() ? message : title + QStringLiteral(" — ") + message;
}

NoticeImportance notificationImportance(const json::Json& item) {
    const json::Json* v = member(&item, "importance");
    const QString importance = v && !v->is_null() ? lowerText(item, "importance") : QStringLiteral("info");
    if (importance == QLatin1String("critical")) return NoticeImportance::critical;
    if (importance == QLatin1String("warn")) return NoticeImportance::warning;
    return NoticeImportance::info;
}

}  // namespace zelk::app::telemetry
