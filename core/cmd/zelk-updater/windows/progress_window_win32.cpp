// The progress window: a small fixed window with a title, the step, a detail line, a speed
// line and a progress bar, on a thread of its own with its own message loop. Only this thread
// touches the window; the run's thread posts WM_APP+1 after changing the state.

#include <windows.h>

#include "common/base/windows/wide_text.h"
#include "progress_ui.h"
#include "windows/win32_api.h"

namespace zelk::updater {

struct updaterUI::Window {
    updaterUI* ui = nullptr;
    HWND hwnd = nullptr;
    HWND titleHwnd = nullptr;
    HWND statusHwnd = nullptr;
    HWND detailHwnd = nullptr;
    HWND speedHwnd = nullptr;
    HWND progressHwnd = nullptr;
    HBRUSH bgBrush = nullptr;
    HFONT titleFont = nullptr;
    HFONT textFont = nullptr;
};

namespace {

constexpr UINT kUpdateMessage = WM_APP + 1;
constexpr const wchar_t* kClassName = L"ZelkUpdaterWindow";
constexpr COLORREF kBackground = RGB(12, 14, 19);
constexpr COLORREF kTitleColour = RGB(236, 241, 247);
constexpr COLORREF kStatusColour = RGB(210, 219, 230);
constexpr COLORREF kTextColour = RGB(160, 170, 182);
// DWMWA_WINDOW_CORNER_PREFERENCE and DWMWCP_ROUND (Windows 11; older systems ignore it).
constexpr DWORD kCornerPreference = 33;
constexpr DWORD kRoundCorners = 2;

using updaterWindow = updaterUI::Window;

const win32::Api& w32() { return win32::api(); }

updaterWindow* getUI(HWND hwnd) { return reinterpret_cast<updaterWindow*>(w32().GetWindowLongPtrW(hwnd, GWLP_USERDATA)); }

// InitCommonControlsEx with the progress bar class.
bool initCommonControls() {
    if (!w32().InitCommonControlsEx) return false;
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    return w32().InitCommonControlsEx(&icc) != FALSE;
}

// CreateFontW: cell height, weight 600 or 400, default everything else.
HFONT createFont(const wchar_t* face, int height, bool bold) {
    return w32().CreateFontW(height, 0, 0, 0, bold ? 600 : 400, FALSE, FALSE, FALSE, 0, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

// CreateWindowExW of a visible "STATIC" child.
HWND createLabel(HWND parent, const wchar_t* text, int x, int y, int width, int height) {
    return w32().CreateWindowExW(0, L"STATIC", text, WS_CHILD | WS_VISIBLE, x, y, width, height, parent, nullptr,
                                 w32().GetModuleHandleW(nullptr), nullptr);
}

// The progress bar, smooth and able to run a marquee, with the range 0..1000.
HWND createProgress(HWND parent, int x, int y, int width, int height) {
    HWND bar = w32().CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE | PBS_SMOOTH | PBS_MARQUEE, x, y, width,
                                     height, parent, nullptr, w32().GetModuleHandleW(nullptr), nullptr);
    if (bar) w32().SendMessageW(bar, PBM_SETRANGE32, 0, 1000);
    return bar;
}

// SendMessageW WM_SETFONT, redrawing.
void setFont(HWND control, HFONT font) {
    if (control && font) w32().SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

// PBM_SETPOS with the value clamped to 0..1000.
void setProgress(HWND bar, int value) {
    w32().SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(value < 0 ? 0 : value > 1000 ? 1000 : value), 0);
}

// PBM_SETMARQUEE: animate every 60 ms, or stop.
void setProgressMarquee(HWND bar, bool on) { w32().SendMessageW(bar, PBM_SETMARQUEE, on ? 1 : 0, on ? 60 : 0); }

// DwmSetWindowAttribute for round corners; the result is ignored.
void setRoundedCorners(HWND hwnd) {
    if (!w32().DwmSetWindowAttribute) return;
    DWORD preference = kRoundCorners;
    w32().DwmSetWindowAttribute(hwnd, kCornerPreference, &preference, sizeof preference);
}

void setWindowText(HWND control, const std::string& text) { w32().SetWindowTextW(control, win::widen(text).c_str()); }

// Shows the state; the lock is held only for the copy, never around a window call.
void applyState(updaterWindow& w) {
    const uiState s = w.ui->state();
    if (!s.status.empty()) setWindowText(w.statusHwnd, s.status);
    setWindowText(w.detailHwnd, s.detail);
    setWindowText(w.speedHwnd, s.speed);
    if (!w.progressHwnd) return;
    if (s.indeterminate) {
        setProgressMarquee(w.progressHwnd, true);
    } else {
        setProgressMarquee(w.progressHwnd, false);
        setProgress(w.progressHwnd, s.percent);
    }
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_NCCREATE: {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        w32().SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return w32().DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    case WM_ERASEBKGND: {
        updaterWindow* w = getUI(hwnd);
        if (!w) return 0;
        RECT rc;
        w32().GetClientRect(hwnd, &rc);
        w32().FillRect(reinterpret_cast<HDC>(wParam), &rc, w->bgBrush);
        return 1;
    }
    case WM_CTLCOLORSTATIC: {
        updaterWindow* w = getUI(hwnd);
        if (!w) return 0;
        const HDC dc = reinterpret_cast<HDC>(wParam);
        const HWND label = reinterpret_cast<HWND>(lParam);
        w32().SetBkMode(dc, TRANSPARENT);
        w32().SetTextColor(dc, label == w->titleHwnd ? kTitleColour : label == w->statusHwnd ? kStatusColour : kTextColour);
        return reinterpret_cast<LRESULT>(w->bgBrush);
    }
    case kUpdateMessage:
        if (updaterWindow* w = getUI(hwnd)) applyState(*w);
        return 0;
    case WM_DESTROY:
        if (updaterWindow* w = getUI(hwnd)) {
            if (w->bgBrush) w32().DeleteObject(w->bgBrush);
            if (w->titleFont) w32().DeleteObject(w->titleFont);
            if (w->textFont) w32().DeleteObject(w->textFont);
        }
        w32().PostQuitMessage(0);
        return 0;
    default: return w32().DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

bool haveApi() {
    const auto& a = w32();
    return a.GetModuleHandleW && a.RegisterClassExW && a.CreateWindowExW && a.DefWindowProcW && a.ShowWindow &&
           a.UpdateWindow && a.GetMessageW && a.TranslateMessage && a.DispatchMessageW && a.PostMessageW && a.SendMessageW &&
           a.LoadCursorW && a.SetWindowTextW && a.SetWindowLongPtrW && a.GetWindowLongPtrW && a.PostQuitMessage &&
           a.GetClientRect && a.FillRect && a.SetBkMode && a.SetTextColor && a.CreateFontW && a.CreateSolidBrush &&
           a.DeleteObject;
}

}  // namespace

void runWindow(updaterUI& ui) {
    // Every call that can fail ends here with no window; the caller gives ready and closed.
    if (!haveApi() || !initCommonControls()) return;
    const HINSTANCE instance = w32().GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = wndProc;
    wc.hInstance = instance;
    wc.hCursor = w32().LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!w32().RegisterClassExW(&wc)) return;

    // Shared with the record for the rest of the process, as the window procedure reads it.
    auto w = std::make_shared<updaterWindow>();
    w->ui = &ui;
    w->bgBrush = w32().CreateSolidBrush(kBackground);
    w->titleFont = createFont(L"Segoe UI", 20, true);
    w->textFont = createFont(L"Segoe UI", 14, false);

    w->hwnd = w32().CreateWindowExW(WS_EX_APPWINDOW, kClassName, L"Zelk VPN Update", WS_CAPTION | WS_SYSMENU, 0, 0, 520, 260,
                                    nullptr, nullptr, instance, w.get());
    if (!w->hwnd) return;
    w->titleHwnd = createLabel(w->hwnd, L"Updating Zelk VPN", 24, 20, 472, 28);
    w->statusHwnd = createLabel(w->hwnd, L"Preparing update", 24, 60, 472, 22);
    w->detailHwnd = createLabel(w->hwnd, L"", 24, 86, 472, 20);
    w->speedHwnd = createLabel(w->hwnd, L"", 24, 108, 472, 20);
    w->progressHwnd = createProgress(w->hwnd, 24, 150, 472, 18);
    setFont(w->titleHwnd, w->titleFont);
    setFont(w->statusHwnd, w->textFont);
    setFont(w->detailHwnd, w->textFont);
    setFont(w->speedHwnd, w->textFont);

    setRoundedCorners(w->hwnd);
    w32().ShowWindow(w->hwnd, SW_SHOW);
    w32().UpdateWindow(w->hwnd);
    ui.setWindow(w);
    ui.giveReady();

    MSG msg;
    while (w32().GetMessageW(&msg, nullptr, 0, 0) > 0) {
        w32().TranslateMessage(&msg);
        w32().DispatchMessageW(&msg);
    }
}

void postWindowUpdate(updaterUI::Window& w) { w32().PostMessageW(w.hwnd, kUpdateMessage, 0, 0); }

void postWindowClose(updaterUI::Window& w) { w32().PostMessageW(w.hwnd, WM_CLOSE, 0, 0); }

}  // namespace zelk::updater
