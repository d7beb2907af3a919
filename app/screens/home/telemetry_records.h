#pragma once
// The rules behind the main screen's duties against the maker's web API, without widgets: the
// server key, the health and metrics records by server name and the telemetry row's texts, the
// usage report's spacing and figures, and which notifications become the banner or toasts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QString>

#include "app/models/message_kind.h"
#include "app/models/profile.h"
#include "common/json/json.h"

namespace zelk::app::telemetry {

// Records of the web API by their "server_name".
using RecordsByServer = std::map<QString, json::Json>;

// The text form of a member: a text as it is, absent or null as "", any other value as JSON.
QString textOf(const json::Json& record, const char* member);

// "Country / City" when both are given, else the city, else the profile's display name: the name
// the web API's records and the usage reports use for a server.
QString serverKey(const Profile& profile);

// The objects of a list by their "server_name"; other elements and empty names are skipped, a
// later record replaces an earlier one of the same name.
RecordsByServer indexByServerName(const json::Json& list);

// The four chips under the status line.
struct TelemetryRow {
    QString health;   // e.g. "OK", "DEGRADED", "UNKNOWN"
    QString latency;  // e.g. "24 ms", or "-"
    QString loss;     // e.g. "0.1%", or "-"
    QString speed;    // e.g. "118 Mbps", or "-"
};
// Nothing when neither record is there. A figure that is not a number counts as absent.
std::optional<TelemetryRow> telemetryRow(const json::Json* health, const json::Json* metrics);
// One decimal below 10, none from 10 on, rounded half away from zero (3.14159 "3.1", 9.96 "10.0").
QString formatFigure(double value);

// Usage reports go out at most this often.
inline constexpr std::chrono::seconds kReportSpacing{15};

// Whole seconds from `from` to `to`, cut towards zero.
int64_t wholeSecondsBetween(const QDateTime& from, const QDateTime& to);
bool reportDue(const QDateTime& lastReportAt, const QDateTime& now);

// The traffic of one periodic report from the core's totals and those of the last report.
struct UsageFigures {
    int64_t rxBytes = 0;  // never negative
    int64_t txBytes = 0;
    double speedMbps = 0;  // finite
};
UsageFigures usageFigures(int64_t received, int64_t sent, int64_t reportedReceived, int64_t reportedSent,
                          int64_t elapsedSeconds);

// Notifications.
// The list's objects, copied, in order, without those `dismissed` names.
std::vector<json::Json> notificationItems(const json::Json& list, const std::function<bool(const QString&)>& dismissed);
// The first item of the "banner" or "popup" format (no format counts as "banner").
std::optional<json::Json> pickBanner(const std::vector<json::Json>& items);
bool isToast(const json::Json& item);
// Only the boolean true makes an item dismissible.
bool isDismissible(const json::Json& item);
// "<title> — <message>", or the message alone without a title.
QString toastText(const json::Json& item);
// "critical" and "warn" (any case) are critical and warning; anything else, or none, is info.
NoticeImportance notificationImportance(const json::Json& item);

}  // namespace zelk::app::telemetry
