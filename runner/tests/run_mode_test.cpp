// The runner's decisions that need no window: the mode from the program's own file name, the
// program folder, the centred origin, the drag band, and the update window's reading of the
// updater's event lines.

#include <gtest/gtest.h>

#include "runner/run_mode.h"
#include "runner/updater_events.h"

namespace zelk::runner {
namespace {

// runModeFor picks the update window only when the last path part, split at either slash, is
// zelk-updaterui.exe in any letter case; a longer name, another extension, a folder of that name
// or an empty path gives the main mode.
TEST(RunMode, TheUpdateWindowNameInAnyCaseAndNothingElse) {
    struct Case {
        const char* path;
        RunMode mode;
    };
    const Case cases[] = {
        {R"(C:\Program Files\ZelkVPN\updater-ui\zelk-updaterui.exe)", RunMode::updaterWindow},
        {"/opt/zelk/updater-ui/ZELK-UPDATERUI.EXE", RunMode::updaterWindow},
        {R"(C:\x/y\Zelk-UpdaterUI.Exe)", RunMode::updaterWindow},
        {"zelk-updaterui.exe", RunMode::updaterWindow},
        {R"(C:\ZelkVPN\zelk_vpn.exe)", RunMode::main},
        {R"(C:\ZelkVPN\zelk-updaterui (2).exe)", RunMode::main},
        {R"(C:\ZelkVPN\zelk-updaterui.exe.bak)", RunMode::main},
        {R"(C:\ZelkVPN\zelk-updaterui.com)", RunMode::main},
        {R"(C:\ZelkVPN\xzelk-updaterui.exe)", RunMode::main},
        {R"(C:\zelk-updaterui.exe\zelk_vpn.exe)", RunMode::main},
        {"", RunMode::main},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runModeFor(c.path), c.mode) << c.path;
    }
}

// ownFileName keeps what follows the last slash of either kind, and programFolder keeps what comes
// before it.
TEST(RunMode, FileNameAndFolderSplitAtEitherSlash) {
    EXPECT_EQ(ownFileName(R"(C:\a\b/zelk_vpn.exe)"), "zelk_vpn.exe");
    EXPECT_EQ(ownFileName("zelk_vpn.exe"), "zelk_vpn.exe");
    EXPECT_EQ(programFolder(R"(C:\a\b/zelk_vpn.exe)"), R"(C:\a\b)");
    EXPECT_EQ(programFolder(R"(C:\ZelkVPN\zelk_vpn.exe)"), R"(C:\ZelkVPN)");
    EXPECT_EQ(programFolder("/opt/zelk/zelk_vpn.exe"), "/opt/zelk");
    // A program at the root keeps the root rather than an empty folder.
    EXPECT_EQ(programFolder("/zelk_vpn.exe"), "/");
    // A bare name without any slash means the current folder.
    EXPECT_EQ(programFolder("zelk_vpn.exe"), ".");
}

// Closing the main window does not end the program (quitOnClose false); the update window is
// frameless and its closing ends the program.
TEST(RunMode, WindowsOfBothModes) {
    const WindowShape main = windowShapeFor(RunMode::main);
    EXPECT_EQ(main.title, "ZelkVPN");
    EXPECT_EQ(main.width, 420);
    EXPECT_EQ(main.height, 820);
    EXPECT_FALSE(main.frameless);
    EXPECT_FALSE(main.quitOnClose);
    const WindowShape updater = windowShapeFor(RunMode::updaterWindow);
    EXPECT_EQ(updater.title, "ZelkVPN Updater");
    EXPECT_EQ(updater.width, 560);
    EXPECT_EQ(updater.height, 360);
    EXPECT_TRUE(updater.frameless);
    EXPECT_TRUE(updater.quitOnClose);
}

TEST(RunMode, OriginCentresAndTruncatesTowardZero) {
    // Each axis is (screen - window) / 2: (1920 - 420) / 2 = 750 and (1080 - 820) / 2 = 130.
    EXPECT_EQ(centredOrigin(1920, 1080, 420, 820), (Point{750, 130}));
    // An odd leftover pixel is dropped: 1501 / 2 = 750 and 261 / 2 = 130.
    EXPECT_EQ(centredOrigin(1921, 1081, 420, 820), (Point{750, 130}));
    // A screen lower than the window: (600 - 820) / 2 = -110, (599 - 820) / 2 = -110 (not -111).
    EXPECT_EQ(centredOrigin(800, 600, 420, 820), (Point{190, -110}));
    // (599 - 360) / 2 = 119.5 gives 119.
    EXPECT_EQ(centredOrigin(800, 599, 560, 360), (Point{120, 119}));
    // A screen one pixel narrower than the window: (419 - 420) / 2 = -1 / 2, which integer
    // division makes 0, not -1.
    EXPECT_EQ(centredOrigin(419, 599, 420, 820), (Point{0, -110}));
}

// The client height is capped at available - frame, and the width is scaled by the same ratio and
// truncated: 693 - 40 = 653 high, then 420 * 653 / 820 = 334.46, so 334 wide.
TEST(RunMode, WindowShrinksToTheWorkAreaKeepingItsProportions) {
    struct Case {
        const char* screen;
        int available, frame;
        Size client;
    };
    // Work areas in device-independent pixels: a 1080-pixel screen with a 40-pixel taskbar is
    // 1040 tall at 100 %, 693 at 150 %, 520 at 200 %.
    const Case cases[] = {
        {"1080 at 100 %", 1040, 40, {420, 820}},  {"exactly enough", 860, 40, {420, 820}},
        {"one pixel short", 859, 40, {419, 819}}, {"1080 at 150 %", 693, 40, {334, 653}},
        {"1080 at 200 %", 520, 40, {245, 480}},   {"768 at 100 %", 728, 31, {357, 697}},
        {"unknown screen", 0, 40, {420, 820}},    {"no room at all", 30, 40, {1, 1}},
    };
    // Two edge cases: an available height of 0 leaves the asked size untouched, and a frame taller
    // than the work area (30 - 40 = -10) still yields at least 1 x 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        // 520 - 40 = 480, and 420 * 480 / 820 = 245.85 gives 245, so the width is truncated, not
        // rounded.
        EXPECT_EQ(fittedClientSize(420, 820, c.available, c.frame), c.client);
    }
    // The frameless update window shrinks the same way.
    EXPECT_EQ(fittedClientSize(560, 360, 300, 0), (Size{466, 300}));
}

// With width 560 the band covers y from 0 to 60 and x up to 488 (width - 72); x from 489 (width -
// 71) onward and any negative y fall outside it.
TEST(RunMode, DragBandIsTheTopSixtyOneRowsLessTheRightmostSeventyOneColumns) {
    struct Case {
        int x, y;
        bool drags;
    };
    const int width = 560;
    const Case cases[] = {
        {0, 0, true},          {10, 60, true},  {10, 61, false},   {width - 72, 30, true}, {width - 71, 30, false},
        {width - 1, 0, false}, {10, -1, false}, {300, 200, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(inDragBand(c.x, c.y, width), c.drags) << c.x << "," << c.y;
    }
}

TEST(UpdaterEvents, LinesAsTheUpdaterWritesThem) {
    struct Case {
        const char* line;
        std::optional<UpdaterEvent> event;
    };
    // Every other case is nullopt: no type, a numeric type, an array, cut-off JSON, no space after
    // the prefix, a lower-case prefix, plain log text or an empty line.
    const Case cases[] = {
        {R"(ZELK_UPDATER_EVENT {"type":"status","status":"Downloading update","detail":"Starting download"})",
         UpdaterEvent{.type = "status", .status = "Downloading update", .detail = "Starting download"}},
        {R"(ZELK_UPDATER_EVENT {"type":"progress","downloaded":524288,"total":-1,"speed":1048576})",
         UpdaterEvent{.type = "progress", .downloaded = 524288, .total = -1, .speed = 1048576}},
        {"ZELK_UPDATER_EVENT {\"type\":\"error\",\"message\":\"sha256: mismatch \\u003cx\\u003e\"}\r",
         UpdaterEvent{.type = "error", .message = "sha256: mismatch <x>"}},
        {R"(ZELK_UPDATER_EVENT {"type":"done"})", UpdaterEvent{.type = "done"}},
        // A member of another type keeps its default; the rest is read.
        {R"(ZELK_UPDATER_EVENT {"type":"progress","downloaded":"12","total":40})",
         UpdaterEvent{.type = "progress", .total = 40}},
        {R"(ZELK_UPDATER_EVENT {"status":"no type"})", std::nullopt},
        {R"(ZELK_UPDATER_EVENT {"type":3})", std::nullopt},
        {R"(ZELK_UPDATER_EVENT ["type"])", std::nullopt},
        {R"(ZELK_UPDATER_EVENT {"type":"done")", std::nullopt},
        {R"(ZELK_UPDATER_EVENT{"type":"done"})", std::nullopt},
        {R"(zelk_updater_event {"type":"done"})", std::nullopt},
        {"fetch manifest: connection refused", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseUpdaterEvent(QByteArray(c.line)), c.event) << c.line;
    }
}

// Each failure message of the updater (as run.cpp words it) becomes a sentence for the user.
TEST(UpdaterEvents, FailuresSaidInWordsForTheUser) {
    // Each case pairs a failure message with the sentence expected for it; messages from the same
    // step, such as the two manifest faults, share one sentence, and an unknown message gets the
    // general one.
    struct Case {
        const char* message;
        const char* shown;
    };
    const Case cases[] = {
        {"manifest and app-dir are required",
         "This update was started without the details it needs. Check for updates again in ZelkVPN."},
        {"resolve app-dir: No such file or directory", "The ZelkVPN folder could not be found. Please reinstall ZelkVPN."},
        {"elevate: cancelled", "Installing the update needs administrator permission, which was not given."},
        {"wait for processes: xray.exe still running",
         "ZelkVPN did not close in time for the update. Restart your computer and check for updates again."},
        {"fetch manifest signature: HTTP 404",
         "The update's details could not be downloaded. Check your internet connection and try again."},
        {"manifest missing url or sha256", "The update server offered an update that is not valid. Try again later."},
        {"manifest url not allowed: http", "The update server offered an update that is not valid. Try again later."},
        {"refusing downgrade (current=1.4.12, manifest=1.4.0)",
         "The offered version is older than the one installed, so it was not installed."},
        {"download: connection reset", "The update could not be downloaded. Check your internet connection and try again."},
        {"sha256: mismatch", "The downloaded update was damaged on its way. Try again."},
        {"unzip: entry outside the folder", "The downloaded update could not be unpacked. Try again."},
        {"copy: access denied",
         "The new files could not be put in place. Close any program that uses the ZelkVPN folder and try again."},
        {"launch: not found", "The update is installed, but ZelkVPN could not start again. Start it from the Start menu."},
        {"something new", "The update could not be completed. Try again later."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updaterFailureText(QString::fromLatin1(c.message)), QString::fromLatin1(c.shown)) << c.message;
    }
}

TEST(UpdaterEvents, AmountsAndSpeed) {
    // Amounts go in steps of 1024, with one decimal for MB: 13107200 / 1048576 = 12.5 and 41943040
    // / 1048576 = 40.0.
    EXPECT_EQ(progressText(13107200, 41943040), "12.5 MB of 40.0 MB");
    // A total of -1 shows only the amount downloaded, in whole KB: 512000 / 1024 = 500.
    EXPECT_EQ(progressText(512000, -1), "500 KB");
    // 1258291 / 1048576 = 1.19999…, shown as 1.2.
    EXPECT_EQ(speedText(1258291), "1.2 MB/s");
    // A speed of zero shows as no text at all.
    EXPECT_EQ(speedText(0), "");
}

}  // namespace
}  // namespace zelk::runner
