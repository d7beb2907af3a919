#pragma once
// The Windows functions of the progress window, elevation and command line, resolved by name
// at first use. They are loaded from System32 only: the updater runs as a copy in the
// temporary folder, where a planted dwmapi.dll or comctl32.dll must never be picked up.

#include <windows.h>
// windows.h first.
#include <commctrl.h>
#include <dwmapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <string>
#include <string_view>

namespace zelk::updater::win32 {

struct Api {
    // shell32
    decltype(&::ShellExecuteW) ShellExecuteW = nullptr;
    decltype(&::CommandLineToArgvW) CommandLineToArgvW = nullptr;
    // advapi32
    decltype(&::CheckTokenMembership) CheckTokenMembership = nullptr;
    decltype(&::ConvertStringSidToSidW) ConvertStringSidToSidW = nullptr;
    // kernel32
    decltype(&::LocalFree) LocalFree = nullptr;
    decltype(&::GetModuleHandleW) GetModuleHandleW = nullptr;
    // user32
    decltype(&::RegisterClassExW) RegisterClassExW = nullptr;
    decltype(&::CreateWindowExW) CreateWindowExW = nullptr;
    decltype(&::DefWindowProcW) DefWindowProcW = nullptr;
    decltype(&::ShowWindow) ShowWindow = nullptr;
    decltype(&::UpdateWindow) UpdateWindow = nullptr;
    decltype(&::GetMessageW) GetMessageW = nullptr;
    decltype(&::TranslateMessage) TranslateMessage = nullptr;
    decltype(&::DispatchMessageW) DispatchMessageW = nullptr;
    decltype(&::PostMessageW) PostMessageW = nullptr;
    decltype(&::SendMessageW) SendMessageW = nullptr;
    decltype(&::LoadCursorW) LoadCursorW = nullptr;
    decltype(&::SetWindowTextW) SetWindowTextW = nullptr;
    decltype(&::SetWindowLongPtrW) SetWindowLongPtrW = nullptr;
    decltype(&::GetWindowLongPtrW) GetWindowLongPtrW = nullptr;
    decltype(&::PostQuitMessage) PostQuitMessage = nullptr;
    decltype(&::GetClientRect) GetClientRect = nullptr;
    decltype(&::FillRect) FillRect = nullptr;
    // gdi32
    decltype(&::SetBkMode) SetBkMode = nullptr;
    decltype(&::SetTextColor) SetTextColor = nullptr;
    decltype(&::CreateFontW) CreateFontW = nullptr;
    decltype(&::CreateSolidBrush) CreateSolidBrush = nullptr;
    decltype(&::DeleteObject) DeleteObject = nullptr;
    // comctl32
    decltype(&::InitCommonControlsEx) InitCommonControlsEx = nullptr;
    // dwmapi
    decltype(&::DwmSetWindowAttribute) DwmSetWindowAttribute = nullptr;
};

// Loaded once, on the first call, from any thread. A function that cannot be found stays null.
const Api& api();

// The system's message for an error code, without the trailing line break.
std::string errorText(DWORD code);

}  // namespace zelk::updater::win32
