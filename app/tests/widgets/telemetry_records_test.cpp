// The rules of the main screen's web API duties as tables: server keys, the telemetry row's
// texts, the report spacing and figures, and which notifications become banner and toasts.

#include <gtest/gtest.h>

#include "app/components/theme.h"
#include "app/screens/home/telemetry_records.h"
#include "app/tests/widgets/support/widget_test.h"

namespace zelk::app::telemetry {
namespace {

// Unwraps the parser's result without a check, so each literal passed here must be valid JSON.
json::Json parse(const char* text) { return *json::parse(text); }

// The key falls back in order: trimmed country and city joined by " / ", then whichever of the two
// is non-blank, then the second constructor argument, and "Unknown" when that is empty as well.
TEST(TelemetryRecords, ServerKeys) {
    struct Case {
        Profile profile;
        const char* key;
    } cases[] = {
        {Profile("a", "Frankfurt 1", "Germany", "Frankfurt", "198.51.100.1", 443, {}, "preset"), "Germany / Frankfurt"},
        {Profile("a", "Frankfurt 1", "  Germany ", "Frankfurt", "198.51.100.1", 443, {}, "preset"), "Germany / Frankfurt"},
        {Profile("a", "Edge", "Germany", "", "198.51.100.1", 443, {}, "preset"), "Germany"},
        {Profile("a", "Edge", "", "Oslo", "198.51.100.1", 443, {}, "preset"), "Oslo"},
        {Profile("a", "Edge", "", "  ", "198.51.100.1", 443, {}, "preset"), "Edge"},
        {Profile("a", "", "", "", "198.51.100.1", 443, {}, "preset"), "Unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(serverKey(c.profile), c.key) << c.key;
}

TEST(TelemetryRecords, IndexByServerNameKeepsTheLastRecordOfAName) {
    // Only two keys survive: the number 7, the empty name and the nameless entry are skipped, the
    // later "A" replaces the earlier one, and the numeric name 5 becomes the key "5".
    const RecordsByServer index = indexByServerName(parse(
        R"([{"server_name":"A","status":"ok"}, 7, {"server_name":""}, {"status":"down"}, {"server_name":"A","status":"down"},
            {"server_name":5,"status":"ok"}])"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.at("A")["status"], "down");
    EXPECT_EQ(index.at("5")["status"], "ok");  // a name is read as text
    // A top-level object instead of an array yields an empty index.
    EXPECT_TRUE(indexByServerName(parse(R"({"server_name":"A"})")).empty());
}

TEST(TelemetryRecords, FiguresPrintWithOneDecimalBelowTen) {
    // Whether a decimal shows depends on the value before rounding: 9.96 is below ten, so it keeps
    // one place and prints "10.0", while 10.5 gets none and rounds to "11". 0.25 is exact in
    // binary and rounds up to "0.3"; 0.15 is stored just under and gives "0.1".
    const std::pair<double, const char*> cases[] = {
        {3.14159, "3.1"}, {42, "42"},   {9.96, "10.0"}, {0, "0.0"},       {0.25, "0.3"},  {0.15, "0.1"},
        {10.5, "11"},     {118, "118"}, {9.94, "9.9"},  {1234.4, "1234"}, {-2.5, "-2.5"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(formatFigure(value), text) << value;
}

TEST(TelemetryRecords, RowFromHealthAndMetrics) {
    const json::Json health = parse(R"({"server_name":"A","status":"degraded","latency_ms":30})");
    const json::Json metrics = parse(R"({"server_name":"A","avg_latency_ms":12.0,"loss_pct":0.25,"avg_speed_mbps":9.96})");
    const json::Json noStatus = parse(R"({"server_name":"A","latency_ms":30})");
    const json::Json words = parse(R"({"server_name":"A","avg_latency_ms":"fast","loss_pct":null})");
    // Metrics win where both records have a figure, so latency 12 beats the health record's 30. A
    // figure that is not a number counts as missing: "fast" falls back to the health latency and a
    // null loss shows "-". Only two null records give no row.
    struct Case {
        const char* name;
        const json::Json* health;
        const json::Json* metrics;
        std::optional<TelemetryRow> row;
    } cases[] = {
        {"both", &health, &metrics, TelemetryRow{"DEGRADED", "12 ms", "0.3%", "10.0 Mbps"}},
        {"health only", &health, nullptr, TelemetryRow{"DEGRADED", "30 ms", "-", "-"}},
        {"metrics only", nullptr, &metrics, TelemetryRow{"UNKNOWN", "12 ms", "0.3%", "10.0 Mbps"}},
        {"no status", &noStatus, nullptr, TelemetryRow{"UNKNOWN", "30 ms", "-", "-"}},
        {"figures that are no numbers", &noStatus, &words, TelemetryRow{"UNKNOWN", "30 ms", "-", "-"}},
        {"neither", nullptr, nullptr, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto row = telemetryRow(c.health, c.metrics);
        // Checking presence first keeps c.row from being dereferenced when it is empty.
        ASSERT_EQ(row.has_value(), c.row.has_value()) << c.name;
        if (!row) continue;
        EXPECT_EQ(row->health, c.row->health) << c.name;
        EXPECT_EQ(row->latency, c.row->latency) << c.name;
        EXPECT_EQ(row->loss, c.row->loss) << c.name;
        EXPECT_EQ(row->speed, c.row->speed) << c.name;
    }
}

// A report is due at 15.0 s but not at 14.9 s. A current time 20 s before the last report is not
// due, and a last report at epoch zero makes a later time due.
TEST(TelemetryRecords, ReportsAreDueAfterFifteenWholeSeconds) {
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    EXPECT_FALSE(reportDue(last, last.addMSecs(14'900)));
    EXPECT_TRUE(reportDue(last, last.addMSecs(15'000)));
    EXPECT_FALSE(reportDue(last, last.addMSecs(-20'000)));  // the clock went back
    EXPECT_TRUE(reportDue(QDateTime::fromSecsSinceEpoch(0), last));
    // Whole seconds truncate: 16.999 s counts as 16.
    EXPECT_EQ(wholeSecondsBetween(last, last.addMSecs(16'999)), 16);
}

// Each side's bytes are its total minus the reported total, clamped at zero, but the speed uses
// the combined difference: in "one side restarted", 2,000,000 minus 500,000 is 1,500,000 bytes,
// times 8 over 20 s, giving 0.6 Mbps. Zero elapsed seconds count as one, so 1,000,000 bytes give
// 8.0. Adding two maximal totals would overflow; that case expects the speed of 2^62 bytes in one
// second.
TEST(TelemetryRecords, UsageFiguresCountFromTheLastReport) {
    struct Case {
        const char* name;
        int64_t received, sent, reportedReceived, reportedSent, elapsed;
        UsageFigures want;
    } cases[] = {
        {"first interval", 1'500'000, 375'000, 0, 0, 15, {1'500'000, 375'000, 1.0}},
        {"later interval", 3'000'000, 500'000, 1'000'000, 500'000, 16, {2'000'000, 0, 1.0}},
        {"counters restarted", 100, 50, 1'000'000, 500'000, 15, {0, 0, 0.0}},
        {"one side restarted", 2'000'000, 0, 0, 500'000, 20, {2'000'000, 0, 0.6}},
        {"no time passed", 1'000'000, 0, 0, 0, 0, {1'000'000, 0, 8.0}},
        {"huge totals", INT64_MAX, INT64_MAX, 0, 0, 1, {INT64_MAX, INT64_MAX, double(int64_t(1) << 62) * 8 / 1e6}},
    };
    for (const Case& c : cases) {
        const UsageFigures f = usageFigures(c.received, c.sent, c.reportedReceived, c.reportedSent, c.elapsed);
        EXPECT_EQ(f.rxBytes, c.want.rxBytes) << c.name;
        EXPECT_EQ(f.txBytes, c.want.txBytes) << c.name;
        EXPECT_DOUBLE_EQ(f.speedMbps, c.want.speedMbps) << c.name;
    }
}

TEST(TelemetryRecords, BannerAndToastsFromTheList) {
    const json::Json list = parse(R"([
        {"id":"t1","format":"toast","title":"New","message":"Warsaw is live.","importance":"warn","dismissible":true},
        {"id":"gone","format":"popup"},
        {"id":"p","format":"POPUP","importance":"CRITICAL"},
        {"id":"b","format":"banner"},
        "not an object",
        {"format":"toast","message":"no id"},
        {"id":"t2","format":"toast","message":"only a message","dismissible":"true"}
    ])");
    // The predicate marks "gone" as dismissed; five of the seven entries remain, with t1 first and
    // t2 last.
    const auto items = notificationItems(list, [](const QString& id) { return id == "gone"; });
    ASSERT_EQ(items.size(), 5u);
    const auto banner = pickBanner(items);
    ASSERT_TRUE(banner);
    // Format and importance are read without regard to case: "POPUP" marked "CRITICAL" becomes the
    // banner ahead of b.
    EXPECT_EQ((*banner)["id"], "p");
    EXPECT_EQ(ui::theme::noticeColor(notificationImportance(*banner)), QColor(0x8B, 0x2F, 0x2F));
    EXPECT_EQ(ui::theme::noticeColor(notificationImportance(items[0])), QColor(0x8A, 0x6A, 0x2F));
    // t2 names no importance and gets a colour different from the other two.
    EXPECT_EQ(ui::theme::noticeColor(notificationImportance(items[4])), QColor(0x2F, 0x50, 0x68));
    EXPECT_TRUE(isToast(items[0]));
    EXPECT_FALSE(isToast(items[1]));
    // Title and message are joined with an em dash; without a title the message stands alone.
    EXPECT_EQ(toastText(items[0]), "New — Warsaw is live.");
    EXPECT_EQ(toastText(items[4]), "only a message");
    EXPECT_TRUE(isDismissible(items[0]));
    EXPECT_FALSE(isDismissible(items[4]));  // the word, not the boolean

    // No format counts as a banner; a toast is never one.
    EXPECT_EQ((*pickBanner({parse(R"({"id":"t","format":"toast"})"), parse(R"({"id":"plain"})")}))["id"], "plain");
    // A list that holds only toasts gives no banner.
    EXPECT_FALSE(pickBanner({parse(R"({"id":"t","format":"toast"})")}));
}

}  // namespace
}  // namespace zelk::app::telemetry
