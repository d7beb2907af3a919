// The plain logic under the configuration, logs and diagnostics screens: reading a typed DNS
// list and the choice a confirmed list shows, reading the core's log records, and the status
// history of the diagnostics report, and what a failed update check tells the user.

#include <gtest/gtest.h>

#include <ctime>

#include "app/models/local_timestamp.h"
#include "app/models/log_entry.h"
#include "app/screens/config/config_controller.h"
#include "app/screens/config/dns_choice.h"
#include "app/screens/diagnostics/diagnostics_controller.h"
#include "app/tests/widgets/support/widget_test.h"

namespace zelk::app {
namespace {

// The text splits on whitespace and commas, dropping empty pieces and keeping duplicates. Every
// piece must be four dotted decimal parts from 0 to 255, with no leading zero and no hex or
// shortened form. One bad piece, or nothing left after splitting, makes the result empty, so a
// semicolon-joined pair fails as a single piece.
TEST(DnsInput, TypedListsAndTheFormsRefusedBeforeSending) {
    struct Case {
        const char* typed;
        std::optional<QStringList> servers;
    };
    const Case cases[] = {
        {"1.1.1.1 1.0.0.1", QStringList{"1.1.1.1", "1.0.0.1"}},
        {"1.1.1.1,,1.0.0.1", QStringList{"1.1.1.1", "1.0.0.1"}},
        {" 8.8.8.8 ,\n\t8.8.8.8, ", QStringList{"8.8.8.8", "8.8.8.8"}},  // duplicates stay
        {"0.0.0.0 255.255.255.255", QStringList{"0.0.0.0", "255.255.255.255"}},
        {"9.9.9.9 1.1.1.1 8.8.8.8 1.0.0.1 8.8.4.4", QStringList{"9.9.9.9", "1.1.1.1", "8.8.8.8", "1.0.0.1", "8.8.4.4"}},
        {"1.1.1.1;1.0.0.1", std::nullopt},
        {"2606:4700:4700::1111", std::nullopt},
        {"::ffff:1.1.1.1", std::nullopt},
        {"dns.google", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {",,,", std::nullopt},
        // Forms an address parser takes as IPv4 but that are not four dotted decimal parts.
        {"1", std::nullopt},
        {"127.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.1.1.1.1", std::nullopt},
        {"01.1.1.1", std::nullopt},
        {"1.1.1.1 1.1.1", std::nullopt},  // one bad piece refuses the list
    };
    for (const Case& c : cases) EXPECT_EQ(dns::parseDnsInput(QString::fromUtf8(c.typed)), c.servers) << c.typed;
}

// Only a list that matches a preset exactly, in the preset's order, shows that preset with empty
// custom text. The same addresses reversed, or one address alone, show as Custom with the list
// joined by ", ". An empty list is Automatic.
TEST(DnsChoice, WhatAConfirmedListShowsAndTheSummary) {
    using dns::DnsSelection;
    EXPECT_EQ(dns::selectionFor({}), (DnsSelection{"Automatic", ""}));
    EXPECT_EQ(dns::selectionFor({"1.1.1.1", "1.0.0.1"}), (DnsSelection{"Cloudflare", ""}));
    EXPECT_EQ(dns::selectionFor({"8.8.8.8", "8.8.4.4"}), (DnsSelection{"Google", ""}));
    EXPECT_EQ(dns::selectionFor({"9.9.9.9", "149.112.112.112"}), (DnsSelection{"Quad9", ""}));
    EXPECT_EQ(dns::selectionFor({"149.112.112.112", "9.9.9.9"}), (DnsSelection{"Custom", "149.112.112.112, 9.9.9.9"}));
    EXPECT_EQ(dns::selectionFor({"1.1.1.1"}), (DnsSelection{"Custom", "1.1.1.1"}));

    // Automatic has an empty list while Custom has no list at all, so callers must tell an empty
    // value from an absent one.
    EXPECT_EQ(dns::presetServers("Automatic"), QStringList{});
    EXPECT_EQ(dns::presetServers("Quad9"), (QStringList{"9.9.9.9", "149.112.112.112"}));
    EXPECT_FALSE(dns::presetServers("Custom"));
    EXPECT_EQ(dns::choices(), (QStringList{"Automatic", "Cloudflare", "Google", "Quad9", "Custom"}));

    // A preset is summarised as its own addresses and ignores the custom text; Custom shows its
    // text trimmed, or the word Custom when that text is blank.
    EXPECT_EQ(dns::dnsSummary("Automatic", ""), "Automatic");
    EXPECT_EQ(dns::dnsSummary("Google", "ignored"), "8.8.8.8, 8.8.4.4");
    EXPECT_EQ(dns::dnsSummary("Custom", "  9.9.9.9, 1.1.1.1 "), "9.9.9.9, 1.1.1.1");
    EXPECT_EQ(dns::dnsSummary("Custom", "   "), "Custom");
}

// Runs with a local zone three hours behind UTC, so a time read with a zone that were turned
// into local time would show.
class LogRecords : public ::testing::Test {
protected:
    // Both the value and whether TZ was set are kept, because qgetenv reads an unset variable and
    // an empty one the same way. The POSIX string names a zone three hours west of UTC, and tzset
    // makes the C library read it again.
    void SetUp() override {
        _oldTz = qgetenv("TZ");
        _hadTz = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "<-03>3");
        tzset();
    }
    // Restores the earlier state, unsetting TZ when it was absent, then calls tzset again so later
    // tests run in their usual zone.
    void TearDown() override {
        if (_hadTz) {
            qputenv("TZ", _oldTz);
        } else {
            qunsetenv("TZ");
        }
        tzset();
    }

    QByteArray _oldTz;
    bool _hadTz = false;
};

TEST_F(LogRecords, LinesSourcesLevelsAndTimes) {
    // Stops the test at once if the zone did not take effect, since every expected time below
    // relies on it.
    ASSERT_EQ(QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::LocalTime).offsetFromUtc(), -3 * 3600);
    // Records without a usable time take this reading time; its 990 ms show as .99.
    const QDateTime readAt(QDate(2024, 6, 2), QTime(7, 8, 9, 990), Qt::LocalTime);
    struct Case {
        const char* record;
        const char* message;  // nullptr: no entry
        LogLevel level;
        const char* time;
    };
    // Times that carry a zone are shown in UTC, not local time: 12:00 at +03:00 shows 09:00, and
    // 23:59:58.987 at -01:30 becomes 01:29:58.98 on the next day, with the hundredths cut rather
    // than rounded. Converting to local time would shift each by three more hours. A space in
    // place of T and six fraction digits are accepted. The source is prefixed in brackets unless
    // it is blank.
    const Case cases[] = {
        {R"({"source":"xray-access","line":"accepted tcp:a.example:443","level":"info","timestamp":"2024-05-01T12:00:00Z"})",
         "[xray-access] accepted tcp:a.example:443", LogLevel::info, "12:00:00.00"},
        {R"({"source":"xray-access","line":"x","level":"warning","timestamp":"2024-05-01T12:00:00+03:00"})",
         "[xray-access] x", LogLevel::warning, "09:00:00.00"},
        {R"({"line":"x","timestamp":"2024-05-01T23:59:58.987-01:30"})", "x", LogLevel::info, "01:29:58.98"},
        // No zone: local time, shown as it was written.
        {R"({"line":"x","timestamp":"2024-05-01T12:00:00"})", "x", LogLevel::info, "12:00:00.00"},
        {R"({"line":"x","timestamp":"2024-05-01 09:05:07.987654"})", "x", LogLevel::info, "09:05:07.98"},
        // No time, or one that does not read: the time of reading.
        {R"({"line":"x"})", "x", LogLevel::info, "07:08:09.99"},
        {R"({"line":"x","timestamp":"  "})", "x", LogLevel::info, "07:08:09.99"},
        {R"({"line":"x","timestamp":"yesterday"})", "x", LogLevel::info, "07:08:09.99"},
        {R"({"line":"x","timestamp":"2024-13-01T00:00:00Z"})", "x", LogLevel::info, "07:08:09.99"},
        // The line is trimmed; blanks only, or none, give no entry.
        {R"({"source":"xray-error","line":"  padded line \t","level":"warning"})", "[xray-error] padded line",
         LogLevel::warning, "07:08:09.99"},
        {R"({"source":" ","line":"no source"})", "no source", LogLevel::info, "07:08:09.99"},
        {R"({"source":"xray-error","line":"   "})", nullptr, LogLevel::info, ""},
        {R"({"source":"xray-error","level":"error"})", nullptr, LogLevel::info, ""},
        {R"({"line":5})", nullptr, LogLevel::info, ""},
        // Levels, compared without case; unknown words are info.
        {R"({"line":"x","level":"WARN"})", "x", LogLevel::warning, "07:08:09.99"},
        {R"({"line":"x","level":"Error"})", "x", LogLevel::error, "07:08:09.99"},
        {R"({"line":"x","level":"DEBUG"})", "x", LogLevel::debug, "07:08:09.99"},
        {R"({"line":"x","level":"trace"})", "x", LogLevel::trace, "07:08:09.99"},
        {R"({"line":"x","level":"fatal"})", "x", LogLevel::info, "07:08:09.99"},
    };
    for (const Case& c : cases) {
        // Each record literal is valid JSON, so the parse result is unwrapped directly.
        const std::optional<LogEntry> e = LogEntry::fromRecord(*json::parse(c.record), readAt);
        // A null message marks a record that must give no entry.
        if (!c.message) {
            EXPECT_FALSE(e) << c.record;
            continue;
        }
        ASSERT_TRUE(e) << c.record;
        EXPECT_EQ(e->message, c.message) << c.record;
        EXPECT_EQ(e->level, c.level) << c.record;
        EXPECT_EQ(formatLogTime(e->timestamp), c.time) << c.record;
    }
}

// Each level chip keeps only entries of its own level, in list order, and trace entries appear
// only under All. Times are cut to hundredths: 987 ms shows as .98 and 5 ms as .00.
TEST(LogFilters, ChipsShowTheirLevelAndTraceOnlyUnderAll) {
    const QDateTime t = QDateTime::currentDateTime();
    const QList<LogEntry> logs{{t, LogLevel::trace, "t"},
                               {t, LogLevel::warning, "w1"},
                               {t, LogLevel::error, "e"},
                               {t, LogLevel::warning, "w2"},
                               {t, LogLevel::info, "i"}};
    // Reduces a filter result to its messages so that order and membership are compared in one
    // step.
    auto messages = [&](const char* chip) {
        QStringList out;
        for (const LogEntry& e : filterLogs(logs, chip)) out.append(e.message);
        return out;
    };
    EXPECT_EQ(messages("All"), (QStringList{"t", "w1", "e", "w2", "i"}));
    EXPECT_EQ(messages("Warning"), (QStringList{"w1", "w2"}));
    EXPECT_EQ(messages("Error"), QStringList{"e"});
    EXPECT_EQ(messages("Info"), QStringList{"i"});
    EXPECT_TRUE(messages("Debug").isEmpty());
    EXPECT_EQ(formatLogTime(QDateTime(QDate(2024, 1, 1), QTime(9, 5, 7, 987))), "09:05:07.98");
    EXPECT_EQ(formatLogTime(QDateTime(QDate(2024, 1, 1), QTime(23, 0, 0, 5))), "23:00:00.00");
}

// Each line is time | display text | detail | error, with missing fields left blank between the
// separators. Times carry milliseconds, so 10:00:00.123 plus 1500 ms prints as 10:00:01.623.
TEST(StatusHistory, OneLinePerStatusWithEmptyTextsForWhatIsMissing) {
    const QDateTime first(QDate(2024, 5, 1), QTime(10, 0, 0, 123), Qt::LocalTime);
    const QDateTime second = first.addMSecs(1500);
    const QList<ConnectionStatus> history{
        ConnectionStatus(ConnectionPhase::connecting,
                         {.stage = ConnectionStage::startingEngine, .detail = QString("Starting"), .timestamp = first}),
        ConnectionStatus(ConnectionPhase::error, {.error = QString("Connection failed"), .timestamp = second}),
        ConnectionStatus(ConnectionPhase::disconnected, {.timestamp = second}),
    };
    const QStringList lines = DiagnosticsController::statusHistory(history).split('\n');
    // Exactly three pieces means no newline follows the last status, and an empty history gives an
    // empty string.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "2024-05-01T10:00:00.123 | " + history[0].displayText() + " | Starting | ");
    EXPECT_EQ(lines[1], "2024-05-01T10:00:01.623 | " + history[1].displayText() + " |  | Connection failed");
    EXPECT_EQ(lines[2], "2024-05-01T10:00:01.623 | Disconnected |  | ");
    EXPECT_EQ(DiagnosticsController::statusHistory({}), "");
}

// Every reason the update service gives for a failed check (and an unknown one) becomes a
// sentence; none shows the reason's own words.
TEST(UpdateCheckFailure, EachReasonSaysWhatItMeans) {
    // Eight known reasons and two unknown ones. A bare "HTTP" with no status code counts as
    // unknown, while "HTTP 503" carries its code into the sentence. Two distinct reasons share the
    // reinstall advice.
    struct Case {
        const char* reason;
        const char* shown;
    };
    const Case cases[] = {
        {"network error", "the update server could not be reached. Check your internet connection and try again."},
        {"HTTP 503", "the update server is not answering as it should (HTTP 503). Try again later."},
        {"missing signature", "the update server sent no signature to prove the update genuine. Try again later."},
        {"invalid signature", "the update could not be verified as genuine, so it is not offered."},
        {"invalid manifest", "the update server sent incomplete update details. Try again later."},
        {"blocked update url", "the update would come from an address ZelkVPN does not trust, so it is not offered."},
        {"blocked manifest url", "this copy of ZelkVPN cannot check for updates. Please reinstall the app."},
        {"invalid local version", "this copy of ZelkVPN cannot check for updates. Please reinstall the app."},
        {"HTTP", "something unexpected went wrong. Try again later."},
        {"basic_string::_M_construct null not valid", "something unexpected went wrong. Try again later."},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE names the reason in any failure raised during this iteration.
        SCOPED_TRACE(c.reason);
        // Every message starts with the same prefix, so only the part after it differs from one
        // reason to the next.
        EXPECT_EQ(ConfigController::updateCheckFailure(QString::fromLatin1(c.reason)),
                  "Update check failed: " + QString::fromLatin1(c.shown));
    }
}

}  // namespace
}  // namespace zelk::app
