// Win32 implementation of the engine's platform seam.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "common/base/windows/wide_text.h"
#include "engine/src/platform/platform.h"
#include "engine/src/support/console.h"

namespace zelk::engine::platform {
void show_error_box(std::string_view caption, std::string_view text) {
    // MessageBoxA would read the UTF-8 bytes in the ANSI code page; the wide box shows them right.
    const std::wstring wide_text = win::widen(text);
    const std::wstring wide_caption = win::widen(caption);
    MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);
}

std::optional<std::filesystem::path> executable_path() { return win::executablePath(); }

void fail_fast() {
    // Fail-fast skips exception handlers, unwinding and DLL detach; the system reports it.
    RaiseFailFastException(nullptr, nullptr, 0);
    std::abort();  // not reached
}

bool is_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        print_err("OpenProcessToken failed");
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    if (!ok) {
        print_err("GetTokenInformation failed");
        return false;
    }
    return elevation.TokenIsElevated != 0;
}

}  // namespace zelk::engine::platform
