// Win32 implementation of the engine's platform seam.

#include <windows.h>

#include <cstdlib>
#include <string>

#include "engine/src/platform/platform.h"
#include "engine/src/support/console.h"

namespace zelk::engine::platform {
namespace {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

}  // namespace

void show_error_box(std::string_view caption, std::string_view text) {
    // MessageBoxA would read the UTF-8 bytes in the ANSI code page; the wide box shows them right.
    const std::wstring wide_text = widen(text);
    const std::wstring wide_caption = widen(caption);
    MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);
}

std::optional<std::filesystem::path> executable_path() {
    // GetModuleFileNameW(NULL) names the host executable, not this DLL; a result equal to the
    // buffer size means the path was cut, so grow and ask again.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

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
