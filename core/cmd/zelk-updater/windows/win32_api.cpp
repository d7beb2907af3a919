#include "windows/win32_api.h"

#include <mutex>

#include "common/base/windows/wide_text.h"

namespace zelk::updater::win32 {
namespace {

template <class Fn>
void resolve(HMODULE module, const char* name, Fn& slot) {
    if (!module) return;
    // Through void*: GetProcAddress's FARPROC is no function type of its own.
    slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

HMODULE systemLibrary(const wchar_t* name) { return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

Api load() {
    Api a;
    const HMODULE shell32 = systemLibrary(L"shell32.dll");
    resolve(shell32, "ShellExecuteW", a.ShellExecuteW);
    resolve(shell32, "CommandLineToArgvW", a.CommandLineToArgvW);
    const HMODULE advapi32 = systemLibrary(L"advapi32.dll");
    resolve(advapi32, "CheckTokenMembership", a.CheckTokenMembership);
    resolve(advapi32, "ConvertStringSidToSidW", a.ConvertStringSidToSidW);
    const HMODULE kernel32 = systemLibrary(L"kernel32.dll");
    resolve(kernel32, "LocalFree", a.LocalFree);
    resolve(kernel32, "GetModuleHandleW", a.GetModuleHandleW);
    const HMODULE user32 = systemLibrary(L"user32.dll");
    resolve(user32, "RegisterClassExW", a.RegisterClassExW);
    resolve(user32, "CreateWindowExW", a.CreateWindowExW);
    resolve(user32, "DefWindowProcW", a.DefWindowProcW);
    resolve(user32, "ShowWindow", a.ShowWindow);
    resolve(user32, "UpdateWindow", a.UpdateWindow);
    resolve(user32, "GetMessageW", a.GetMessageW);
    resolve(user32, "TranslateMessage", a.TranslateMessage);
    resolve(user32, "DispatchMessageW", a.DispatchMessageW);
    resolve(user32, "PostMessageW", a.PostMessageW);
    resolve(user32, "SendMessageW", a.SendMessageW);
    resolve(user32, "LoadCursorW", a.LoadCursorW);
    resolve(user32, "SetWindowTextW", a.SetWindowTextW);
    resolve(user32, "SetWindowLongPtrW", a.SetWindowLongPtrW);
    resolve(user32, "GetWindowLongPtrW", a.GetWindowLongPtrW);
    resolve(user32, "PostQuitMessage", a.PostQuitMessage);
    resolve(user32, "GetClientRect", a.GetClientRect);
    resolve(user32, "FillRect", a.FillRect);
    const HMODULE gdi32 = systemLibrary(L"gdi32.dll");
    resolve(gdi32, "SetBkMode", a.SetBkMode);
    resolve(gdi32, "SetTextColor", a.SetTextColor);
    resolve(gdi32, "CreateFontW", a.CreateFontW);
    resolve(gdi32, "CreateSolidBrush", a.CreateSolidBrush);
    resolve(gdi32, "DeleteObject", a.DeleteObject);
    resolve(systemLibrary(L"comctl32.dll"), "InitCommonControlsEx", a.InitCommonControlsEx);
    resolve(systemLibrary(L"dwmapi.dll"), "DwmSetWindowAttribute", a.DwmSetWindowAttribute);
    return a;
}

}  // namespace

const Api& api() {
    static const Api loaded = load();
    return loaded;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text = n ? zelk::win::narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
    if (buf) ::LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace zelk::updater::win32
