// The logs screen against the built core reading prepared proxy log files: entries with their
// sources, levels and times, the filter chips, copying an entry, clearing (and a clear that
// fails), the changelog tab, and the main screen's unread mark going away.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QListView>
#include <QPushButton>

#include "app/components/choice_chip.h"
#include "app/components/icons.h"
#include "app/components/log_viewer.h"
#include "app/data/changelog.h"
#include "app/screens/logs/logs_controller.h"
#include "app/screens/logs/logs_screen.h"
#include "app/tests/support/test_files.h"
#include "app/tests/widgets/support/tool_screens_harness.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::click;
using test::find;
using test::run;
using test::settle;
using test::spill;
using test::spinUntil;

QStringList messagesOf(const QList<LogEntry>& entries) {
    QStringList out;
    for (const LogEntry& e : entries) out.append(e.message);
    return out;
}

class LogsScreenTest : public test::ToolScreensTest {
protected:
    void SetUp() override {
        ToolScreensTest::SetUp();
        spill(accessLog(),
              "2024-05-01T12:00:00Z accepted tcp:www.example.com:443 [socks -> proxy]\r\n"
              "\n"
              "2024/05/01 10:15:30.123456 [Debug] dns: resolved example.org\n"
              "2024-05-01T12:00:00+03:00 [Warning] slow handshake\n"
              "connection reset: error reading from peer\n");
        spill(errorLog(), "2024-05-01 08:00:00 [Info] core started\n   \n");
    }

    QString accessLog() const { return QDir(logsDir()).filePath("xray-access.log"); }
    QString errorLog() const { return QDir(logsDir()).filePath("xray-error.log"); }

    LogsScreen* openLogs() {
        auto* screen = open<LogsScreen>("logsButton");
        EXPECT_TRUE(screen);
        if (screen) {
            EXPECT_TRUE(spinUntil([&] { return !screen->controller().state().isLoading; }));
        }
        return screen;
    }
};

TEST_F(LogsScreenTest, PreparedLogsFilteredCopiedAndCleared) {
    build();
    EXPECT_TRUE(find<ui::IconButton>(_h->view, "logsButton")->badge());
    const QDateTime openedAt = QDateTime::currentDateTime();
    LogsScreen* screen = openLogs();
    ASSERT_TRUE(screen);
    ui::LogViewer* viewer = screen->viewer();
    ASSERT_TRUE(viewer);
    const QList<LogEntry> all = viewer->shownEntries();
    EXPECT_EQ(messagesOf(all),
              (QStringList{"[xray-access] accepted tcp:www.example.com:443 [socks -> proxy]",
                           "[xray-access] [Debug] dns: resolved example.org", "[xray-access] [Warning] slow handshake",
                           "[xray-access] connection reset: error reading from peer", "[xray-error] [Info] core started"}));
    ASSERT_EQ(all.size(), 5);
    EXPECT_EQ(all[0].level, LogLevel::info);
    EXPECT_EQ(all[1].level, LogLevel::debug);
    EXPECT_EQ(all[2].level, LogLevel::warning);
    EXPECT_EQ(all[3].level, LogLevel::error);
    EXPECT_EQ(all[4].level, LogLevel::warning);  // the error log's lines without a level word
    EXPECT_EQ(formatLogTime(all[0].timestamp), "12:00:00.00");
    EXPECT_EQ(formatLogTime(all[1].timestamp), "10:15:30.00");
    EXPECT_EQ(formatLogTime(all[2].timestamp), "09:00:00.00");  // held in UTC
    EXPECT_EQ(formatLogTime(all[4].timestamp), "08:00:00.00");
    EXPECT_LE(std::abs(all[3].timestamp.secsTo(openedAt)), 60);  // no time: the time of reading
    EXPECT_EQ(_h->preferences.getString(kChangelogLastReadKey), latestChangelogVersion());
    snap("logs_list");

    // The chosen tab and chip stand apart from their neighbours by their fill.
    const QImage shown = _h->window.grab().toImage();
    const auto fill = [&](QWidget* w) { return shown.pixelColor(w->mapTo(&_h->window, QPoint(6, w->height() / 2))); };
    EXPECT_GE(
        ui::contrastRatio(fill(find<ui::ChoiceChip>(screen, "logsTab")), fill(find<ui::ChoiceChip>(screen, "changelogTab"))),
        3.0);
    EXPECT_GE(ui::contrastRatio(fill(find<ui::ChoiceChip>(viewer, "filterAll")),
                                fill(find<ui::ChoiceChip>(viewer, "filterError"))),
              3.0);

    click(find<ui::ChoiceChip>(viewer, "filterWarning"));
    EXPECT_EQ(viewer->selectedFilter(), "Warning");
    EXPECT_TRUE(find<ui::ChoiceChip>(viewer, "filterWarning")->selected());
    EXPECT_FALSE(find<ui::ChoiceChip>(viewer, "filterAll")->selected());
    EXPECT_EQ(messagesOf(viewer->shownEntries()),
              (QStringList{"[xray-access] [Warning] slow handshake", "[xray-error] [Info] core started"}));
    snap("logs_filter");
    click(find<ui::ChoiceChip>(viewer, "filterDebug"));
    EXPECT_EQ(messagesOf(viewer->shownEntries()), QStringList{"[xray-access] [Debug] dns: resolved example.org"});
    click(find<ui::ChoiceChip>(viewer, "filterAll"));

    // A tap copies the entry's message with its source.
    QListView* list = viewer->list();
    const QRect second = list->visualRect(list->model()->index(1, 0));
    click(list->viewport(), second.center());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "[xray-access] [Debug] dns: resolved example.org");
    EXPECT_EQ(message(), "Log copied");
    snap("logs_copied");

    // The changelog tab replaces the viewer; coming back makes a new one on "All".
    click(find<ui::ChoiceChip>(viewer, "filterError"));
    click(find<ui::ChoiceChip>(screen, "changelogTab"));
    EXPECT_FALSE(screen->viewer());
    const QList<QLabel*> versions = _h->window.findChildren<QLabel*>("changelogVersion");
    ASSERT_EQ(versions.size(), 31);
    EXPECT_EQ(versions.first()->text(), "Version 1.4.12");
    EXPECT_EQ(versions.last()->text(), "Version 1.1.7");
    EXPECT_EQ(_h->window.findChildren<QLabel*>("changelogDate").first()->text(), "2026-01-10");
    // Each line beside its bullet, a wrapped line aligned under its own first word.
    const QList<QLabel*> notes = _h->window.findChildren<QLabel*>("changelogLine");
    const QList<QLabel*> bullets = _h->window.findChildren<QLabel*>("changelogBullet");
    ASSERT_EQ(notes.size(), bullets.size());
    EXPECT_EQ(bullets.first()->text(), "•");
    EXPECT_FALSE(notes.first()->text().startsWith("•"));
    EXPECT_GT(notes.first()->x(), bullets.first()->x() + bullets.first()->fontMetrics().horizontalAdvance("•"));
    EXPECT_EQ(notes.first()->y(), bullets.first()->y());
    snackbar()->hideCurrent();
    snap("logs_changelog");
    click(find<ui::ChoiceChip>(screen, "logsTab"));
    ASSERT_TRUE(screen->viewer());
    EXPECT_EQ(screen->viewer()->selectedFilter(), "All");
    EXPECT_EQ(screen->viewer()->shownEntries().size(), 5);

    // Clear: Cancel keeps everything; Clear empties both files and loads again.
    auto* clear = find<ui::IconButton>(screen, "clearLogsButton");
    EXPECT_EQ(clear->toolTip(), "Clear logs");
    click(clear);
    EXPECT_EQ(dialogText(), "Clear Logs | Are you sure you want to clear all logs?");
    snap("logs_clear_dialog");
    click(test::findVisible(&_h->window, "cancelButton"));
    EXPECT_TRUE(dialogText().isEmpty());
    EXPECT_GT(QFileInfo(accessLog()).size(), 0);
    click(clear);
    click(test::findVisible(&_h->window, "confirmClearButton"));
    ASSERT_TRUE(spinUntil([&] { return !screen->controller().state().isClearing; }));
    EXPECT_EQ(message(), "Logs cleared");
    EXPECT_EQ(messageColour(), ui::theme::kMessageDefault);
    EXPECT_EQ(QFileInfo(accessLog()).size(), 0);
    EXPECT_EQ(QFileInfo(errorLog()).size(), 0);
    EXPECT_TRUE(screen->viewer()->shownEntries().isEmpty());
    EXPECT_TRUE(test::findVisible(screen, "noLogs"));
    EXPECT_TRUE(clear->isEnabled());
    snap("logs_cleared");
    snackbar()->hideCurrent();
    snap("logs_empty");

    // Back on the main screen the unread mark is gone.
    back();
    EXPECT_FALSE(find<ui::IconButton>(_h->view, "logsButton")->badge());
}

TEST_F(LogsScreenTest, AFailedClearKeepsTheListAndNoCoreShowsNothing) {
    build();
    LogsScreen* screen = openLogs();
    ASSERT_TRUE(screen);
    ASSERT_EQ(screen->viewer()->shownEntries().size(), 5);
    _core->stop();
    screen->confirmClear();
    click(test::findVisible(&_h->window, "confirmClearButton"));
    ASSERT_TRUE(spinUntil([&] { return !screen->controller().state().isClearing; }));
    EXPECT_EQ(message(), "Failed to clear logs");
    EXPECT_EQ(messageColour(), ui::theme::kMessageFailure);
    EXPECT_EQ(screen->viewer()->shownEntries().size(), 5);
    EXPECT_GT(QFileInfo(accessLog()).size(), 0);
    snap("logs_clear_failed");
    back();

    // Opened while the core is gone: an empty list and no message.
    snackbar()->hideCurrent();
    screen = openLogs();
    EXPECT_TRUE(screen->viewer()->shownEntries().isEmpty());
    EXPECT_TRUE(test::findVisible(screen, "noLogs"));
    EXPECT_FALSE(snackbar()->isShowing());
}

TEST_F(LogsScreenTest, AReadMarkThatCannotBeStoredLeavesTheDot) {
    _h->preferences.faults.failWrites = true;
    build();
    ASSERT_TRUE(openLogs());
    back();
    EXPECT_TRUE(find<ui::IconButton>(_h->view, "logsButton")->badge());
    _h->preferences.faults.failWrites = false;
    ASSERT_TRUE(openLogs());
    back();
    EXPECT_FALSE(find<ui::IconButton>(_h->view, "logsButton")->badge());
}

}  // namespace
}  // namespace zelk::app
