#include <gtest/gtest.h>

#include <thread>

#include "posix/progress_window_headless.h"
#include "progress_ui.h"

namespace zelk::updater {
namespace {

TEST(UpdaterProgressModel, ByteTexts) {
    struct Case {
        int64_t count;
        const char* text;
    };
    const Case cases[] = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1 KB"},          {1536, "2 KB"},
        {2560, "2 KB"},      {1048575, "1024 KB"},      {1048576, "1.0 MB"},     {1101004, "1.0 MB"},
        {1101005, "1.1 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {5368709120, "5.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.count), c.text) << c.count;
}

TEST(UpdaterProgressModel, DownloadProgress) {
    struct Case {
        int64_t downloaded, total, speed;
        uiState want;
    };
    const Case cases[] = {
        {0, 2048, 0, {"", "0 B of 2 KB", "", 0, false}},
        {1024, 2048, 1536, {"", "1 KB of 2 KB", "Speed: 2 KB/s", 500, false}},
        {2047, 2048, 0, {"", "2 KB of 2 KB", "", 999, false}},
        {4096, 2048, 0, {"", "4 KB of 2 KB", "", 1000, false}},  // more than announced
        {5000, -1, 0, {"", "5 KB downloaded", "", 0, true}},     // no announced length
        {5000, -1, 100, {"", "5 KB downloaded", "Speed: 100 B/s", 0, true}},
    };
    for (const auto& c : cases) {
        uiState s;
        s.status = "Downloading update";
        applyDownloadProgress(s, c.downloaded, c.total, c.speed);
        EXPECT_EQ(s.status, "Downloading update");
        EXPECT_EQ(s.detail, c.want.detail);
        EXPECT_EQ(s.speed, c.want.speed);
        EXPECT_EQ(s.percent, c.want.percent);
        EXPECT_EQ(s.indeterminate, c.want.indeterminate);
    }
    EXPECT_EQ(calcPercent(1, 0), 0);
    EXPECT_EQ(calcPercent(INT64_MAX, 1), 1000);
}

// The stand-in window thread: setters reach it without waiting, Close ends it, and setters
// after the close change the state only.
TEST(UpdaterProgressWindow, SettersReachTheWindowThreadAndCloseEndsIt) {
    auto ui = startUpdaterUI();
    ASSERT_TRUE(ui);
    ui->SetStatus("Downloading update");
    ui->SetDetail("Starting download");
    ui->SetIndeterminate(false);
    ui->SetDownloadProgress(1024, 4096, 0);
    for (int i = 0; i < 2500; ++i) {
        auto shown = shownState(*ui);
        if (shown && shown->percent == 250) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto shown = shownState(*ui);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, "Downloading update");
    EXPECT_EQ(shown->detail, "1 KB of 4 KB");
    EXPECT_EQ(shown->percent, 250);

    ui->Close();
    ui->SetStatus("after close");
    EXPECT_EQ(ui->state().status, "after close");
    EXPECT_EQ(shownState(*ui)->status, "Downloading update");
    ui->Close();  // the window is gone: at once
}

}  // namespace
}  // namespace zelk::updater
