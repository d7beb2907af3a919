#pragma once
// What the runner decides from its own file name, and the geometry of its one window. No Qt
// here: the Windows build compiles this too.

#include <string>
#include <string_view>

namespace zelk::runner {

// A copy of the runner under this name hosts the update window instead of the app.
inline constexpr std::string_view kUpdaterWindowFileName = "zelk-updaterui.exe";
inline constexpr std::string_view kCoreProgram = "zelkvpn-core.exe";
inline constexpr std::string_view kMessageCaption = "ZelkVPN";

enum class RunMode {
    main,           // single instance, starts the core, hosts the app
    updaterWindow,  // no single instance, no core, hosts the update window
};

// The text after the last '\' or '/'; the whole path when it has neither.
std::string_view ownFileName(std::string_view modulePath);
// The path up to its last '\' or '/'; "." when it has neither.
std::string_view programFolder(std::string_view modulePath);
// Updater-window mode when the own file name equals kUpdaterWindowFileName, compared without
// regard to ASCII case; main mode for anything else.
RunMode runModeFor(std::string_view modulePath);

struct WindowShape {
    std::string title;
    int width = 0;
    int height = 0;
    bool frameless = false;
    // Closing ends the program; otherwise closing only hides the window.
    bool quitOnClose = false;
};

WindowShape windowShapeFor(RunMode mode);

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// The client size of a window of `width` x `height` on a screen whose work area (the screen
// without its taskbar) is `availableHeight` tall, `frameHeight` being what the caption and the
// borders add: the shape's own size when the whole window fits, else scaled down, proportions
// kept (width rounded down), so that it does. All in device-independent pixels, so a screen at
// 150 % counts two thirds of its pixels. A work area of 0 or less (unknown) leaves the size.
Size fittedClientSize(int width, int height, int availableHeight, int frameHeight);

// Top-left corner that centres a window on a screen of the given size (the division truncates
// toward zero, so a window larger than the screen gets a negative origin).
Point centredOrigin(int screenWidth, int screenHeight, int windowWidth, int windowHeight);

// The frameless window moves when pressed in its top band (rows 0..60) left of its rightmost
// 71 columns; (x, y) are client coordinates.
bool inDragBand(int x, int y, int clientWidth);

}  // namespace zelk::runner
