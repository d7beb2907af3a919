#include "app/components/stats_format.h"

namespace zelk::app::ui {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = kKiB * 1024;
constexpr int64_t kGiB = kMiB * 1024;

QString twoDigits(int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); }

}  // namespace

QString formatBytes(int64_t n) {
    if (n < kKiB) return QString::number(n) + QStringLiteral(" B");
    if (n < kMiB) return QString::number(double(n) / double(kKiB), 'f', 1) + QStringLiteral(" KB");
    if (n >= kGiB) return QString::number(double(n) / double(kGiB), 'f', 2) + QStringLiteral(" GB");
    return QString::number(double(n) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
}

QString formatRate(int64_t n) { return n > 0 ? formatBytes(n) + QStringLiteral("/s") : QStringLiteral("0 B/s"); }

QString formatDuration(std::chrono::microseconds d) {
    const int64_t us = d.count();
    const int64_t hours = us / 3600000000LL;
    const int64_t minutes = us / 60000000LL - hours * 60;
    const int64_t seconds = us / 1000000LL - (us / 60000000LL) * 60;
    if (hours < 1) return twoDigits(minutes) + u':' + twoDigits(seconds);
    return twoDigits(hours) + u':' + twoDigits(minutes) + u':' + twoDigits(seconds);
}

}  // namespace zelk::app::ui
