// The runner's Windows calls: module path and command line as the process has them, the
// session's named mutex for the single instance, MessageBoxW, the console it was started from,
// COM, and the DWM corner preference of the frameless update window.

#include <windows.h>
#include <dwmapi.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "runner/platform.h"
#include "runner/run_mode.h"

namespace zelk::runner::platform {
namespace {

// Not every MinGW header set knows these Windows 11 names yet.
constexpr DWORD kDwmWindowCornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD kDwmCornerRound = 2;              // DWMWCP_ROUND

// A console for a program started under a debugger: AllocConsole, then standard output and
// standard error reopened onto it ("CONOUT$"), falling back to duplicating descriptors.
void openDebugConsole() {
    if (!AllocConsole()) return;
    FILE* stream = nullptr;
    if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) _dup2(_fileno(stdout), 1);
    if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

class MutexLock final : public InstanceLock {
public:
    explicit MutexLock(HANDLE mutex) : _mutex(mutex) {}
    ~MutexLock() override { CloseHandle(_mutex); }

private:
    HANDLE _mutex;
};

std::function<void()>& stopHandler() {
    static std::function<void()> handler;
    return handler;
}

BOOL WINAPI onConsoleControl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: stopHandler()(); return TRUE;
    case CTRL_CLOSE_EVENT:
        // Windows ends the process as soon as this returns: give the main thread the few
        // seconds it has to end the core first.
        stopHandler()();
        Sleep(5000);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

std::optional<std::string> modulePath() {
    const std::optional<std::filesystem::path> path = win::executablePath();
    if (!path) return std::nullopt;
    // Text that is not valid UTF-16 (an unpaired surrogate) comes out empty.
    return win::narrowStrict(path->native()).value_or(std::string());
}

std::vector<std::string> commandLineArgumentsUtf8(int, char**) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return {};
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(win::narrowStrict(argv[i]).value_or(std::string()));
    LocalFree(argv);
    return args;
}

void prepareProcess() {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) openDebugConsole();
    (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

void finishProcess() { CoUninitialize(); }

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path&, Outcome& outcome) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"ZelkVPN_SingleInstance_Mutex");
    if (mutex == nullptr) {
        outcome = Outcome::unavailable;
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        outcome = Outcome::heldElsewhere;
        return nullptr;
    }
    outcome = Outcome::acquired;
    return std::make_unique<MutexLock>(mutex);
}

// Pipe names are machine-wide while the mutex is per session: the session id keeps the
// instances of two signed-in users apart.
std::string instanceServerName(const std::filesystem::path&) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return "ZelkVPN_SingleInstance_" + std::to_string(session);
}

void allowForegroundHandOver() { AllowSetForegroundWindow(ASFW_ANY); }

void showErrorBox(const std::string& text) {
    const std::wstring wide = win::widen(text);
    const std::wstring caption = win::widen(std::string(kMessageCaption));
    MessageBoxW(nullptr, wide.c_str(), caption.c_str(), MB_ICONERROR | MB_OK);
}

void installStopRequestHandler(std::function<void()> onStop) {
    stopHandler() = std::move(onStop);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void setRoundedCorners(std::uintptr_t nativeWindow) {
    const DWORD preference = kDwmCornerRound;
    (void)DwmSetWindowAttribute(reinterpret_cast<HWND>(nativeWindow), kDwmWindowCornerPreference, &preference,
                                sizeof preference);
}

std::string trayMenuStyle() { return "windowsvista"; }

namespace {

// DWMWA_EXTENDED_FRAME_BOUNDS without the invisible resize borders Windows 10 adds around a
// window (GetWindowRect includes them); GetWindowRect when DWM cannot tell.
bool visibleBounds(HWND window, RECT& bounds) {
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds))) return true;
    return GetWindowRect(window, &bounds) != FALSE;
}

bool cloaked(HWND window) {
    DWORD value = 0;
    return SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &value, sizeof value)) && value != 0;
}

// A window that hides what lies beneath it. Layered and click-through windows may be partly
// see-through (overlays, drop shadows, notifications), so they are never taken as covering:
// a wrong "covered" would freeze what the user sees, a wrong "uncovered" only costs frames.
bool coversBelow(HWND window) {
    if (!IsWindowVisible(window) || IsIconic(window) || cloaked(window)) return false;
    const LONG_PTR exStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
    return (exStyle & (WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_NOREDIRECTIONBITMAP)) == 0;
}

struct ZOrderWalk {
    HWND target;
    HRGN left;  // what of the target no window above it covers yet
    bool reached = false;
};

// EnumWindows goes through the top-level windows from the top of the z-order down.
BOOL CALLBACK subtractWindowsAbove(HWND window, LPARAM param) {
    auto* walk = reinterpret_cast<ZOrderWalk*>(param);
    if (window == walk->target) {
        walk->reached = true;
        return FALSE;
    }
    RECT bounds;
    if (!coversBelow(window) || !visibleBounds(window, bounds)) return TRUE;
    HRGN cut = CreateRectRgnIndirect(&bounds);
    const int left = CombineRgn(walk->left, walk->left, cut, RGN_DIFF);
    DeleteObject(cut);
    return left == NULLREGION ? FALSE : TRUE;
}

// Shown, not minimised, and no pixel of it to be seen: on another virtual desktop (cloaked), or
// every part of it under windows higher in the z-order.
bool fullyCovered(HWND window) {
    if (!IsWindowVisible(window) || IsIconic(window)) return false;
    if (cloaked(window)) return true;
    RECT bounds;
    if (!visibleBounds(window, bounds)) return false;
    ZOrderWalk walk{window, CreateRectRgnIndirect(&bounds)};
    if (walk.left == nullptr) return false;
    EnumWindows(subtractWindowsAbove, reinterpret_cast<LPARAM>(&walk));
    RECT box;
    const bool covered = !walk.reached && GetRgnBox(walk.left, &box) == NULLREGION;
    DeleteObject(walk.left);
    return covered;
}

// The window events after which coverage may have changed, as WinEvent hooks outside the
// process's context: they arrive through the GUI thread's message loop, and no hook is asked
// for the mouse-driven location changes that would wake the process with every pointer move,
// except while the window is covered (a window above it that is restored from maximised moves
// without any other event).
class WinCoverWatch final : public CoverWatch {
public:
    WinCoverWatch(HWND window, std::function<void(bool)> onChange) : _window(window), _onChange(std::move(onChange)) {
        watches().push_back(this);
        const std::pair<DWORD, DWORD> ranges[] = {
            {EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND},     {EVENT_SYSTEM_MOVESIZESTART, EVENT_SYSTEM_MOVESIZEEND},
            {EVENT_SYSTEM_MINIMIZESTART, EVENT_SYSTEM_MINIMIZEEND}, {EVENT_OBJECT_DESTROY, EVENT_OBJECT_HIDE},
            {EVENT_OBJECT_CLOAKED, EVENT_OBJECT_UNCLOAKED},
        };
        for (const auto& [first, last] : ranges) _hooks.push_back(hook(first, last));
        _recheck();
    }

    void recheck() override { _recheck(); }

    ~WinCoverWatch() override {
        _watchMoves(false);
        for (HWINEVENTHOOK h : _hooks) {
            if (h != nullptr) UnhookWinEvent(h);
        }
        auto& all = watches();
        all.erase(std::remove(all.begin(), all.end(), this), all.end());
    }

private:
    static std::vector<WinCoverWatch*>& watches() {
        static std::vector<WinCoverWatch*> all;
        return all;
    }

    static HWINEVENTHOOK hook(DWORD first, DWORD last) {
        return SetWinEventHook(first, last, nullptr, onEvent, 0, 0, WINEVENT_OUTOFCONTEXT);
    }

    static void CALLBACK onEvent(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD) {
        // Only top-level windows; carets, cursors and controls inside windows change nothing.
        if (window == nullptr || object != OBJID_WINDOW || child != CHILDID_SELF) return;
        if (GetAncestor(window, GA_ROOT) != window) return;
        // What a watch tells may end another watch: each is looked up again before its turn.
        const std::vector<WinCoverWatch*> all = watches();
        for (WinCoverWatch* w : all) {
            const auto& live = watches();
            if (std::find(live.begin(), live.end(), w) != live.end()) w->_recheck();
        }
    }

    void _recheck() {
        const bool covered = fullyCovered(_window);
        _watchMoves(covered);
        if (covered == _covered) return;
        _covered = covered;
        _onChange(covered);
    }

    void _watchMoves(bool on) {
        if (on == (_moves != nullptr)) return;
        if (on) {
            _moves = hook(EVENT_OBJECT_LOCATIONCHANGE, EVENT_OBJECT_LOCATIONCHANGE);
        } else {
            UnhookWinEvent(_moves);
            _moves = nullptr;
        }
    }

    HWND _window;
    std::function<void(bool)> _onChange;
    std::vector<HWINEVENTHOOK> _hooks;
    HWINEVENTHOOK _moves = nullptr;
    bool _covered = false;
};

}  // namespace

std::unique_ptr<CoverWatch> watchCovered(std::uintptr_t nativeWindow, std::function<void(bool)> onChange) {
    return std::make_unique<WinCoverWatch>(reinterpret_cast<HWND>(nativeWindow), std::move(onChange));
}

}  // namespace zelk::runner::platform
