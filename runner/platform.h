#pragma once
// What the runner needs of the operating system beyond Qt, one implementation per host
// (windows/ and posix/). No Qt here: the Windows half compiles in the MinGW build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelk::runner::platform {

// The running program's own file, as UTF-8; nothing when it cannot be read.
std::optional<std::string> modulePath();

// The command-line arguments without the program path, each as UTF-8 (an argument that is not
// valid text becomes an empty string). Windows reads the process's own command line and
// ignores argv.
std::vector<std::string> commandLineArgumentsUtf8(int argc, char** argv);

// Process-wide start and end: console attach and COM on Windows; on Linux, X11 drawing without
// shared memory (see platform_posix.cpp).
void prepareProcess();
void finishProcess();

// The single-instance guard of main mode, held until destroyed.
class InstanceLock {
public:
    enum class Outcome {
        acquired,       // this process is the instance
        heldElsewhere,  // another instance holds it
        unavailable,    // the guard could not be made: run without it
    };

    virtual ~InstanceLock() = default;
    // Windows: the named mutex "ZelkVPN_SingleInstance_Mutex" (runtimeDir is not used). Here:
    // an exclusive lock on the file "zelkvpn.lock" in runtimeDir.
    static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& runtimeDir, Outcome& outcome);
};

// Where the running instance listens for a second start's request to show its window: a
// named pipe on Windows, a socket file in runtimeDir on Linux.
std::string instanceServerName(const std::filesystem::path& runtimeDir);

// Lets the running instance bring its window to the front when this process asks it to
// (Windows only lets the process that got the last input take the foreground).
void allowForegroundHandOver();

// A start-up failure for the user: a message box captioned "ZelkVPN" on Windows, one line on
// standard error on Linux.
void showErrorBox(const std::string& text);

// onStop runs (on a thread of its own) when the system asks the process to end: SIGTERM,
// SIGINT or SIGHUP on Linux; Ctrl+C, Ctrl+Break or closing the console the runner attached to on
// Windows.
void installStopRequestHandler(std::function<void()> onStop);

// Rounded corners for the frameless update window (DWM on Windows 11; nothing on Linux).
void setRoundedCorners(std::uintptr_t nativeWindow);

// The Qt style the tray icon's popup menu is drawn in, with that style's own palette rather
// than the app's dark one, so the menu looks like the desktop's other popup menus: Windows'
// native style there ("windowsvista"), Fusion here.
std::string trayMenuStyle();

// Tells onChange, on the calling (GUI) thread, whenever the shown window becomes fully covered by
// other windows or uncovered again, until the watch is destroyed. Windows only: Qt reports a
// hidden or minimised window there but not a covered one. Here the platform's own exposure
// events say it, and this gives no watch.
class CoverWatch {
public:
    virtual ~CoverWatch() = default;
    // Looks again now (the window was activated or the pointer entered it).
    virtual void recheck() = 0;
};
std::unique_ptr<CoverWatch> watchCovered(std::uintptr_t nativeWindow, std::function<void(bool covered)> onChange);

}  // namespace zelk::runner::platform
