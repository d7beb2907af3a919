// Win32 halves: GetEnvironmentVariableW for APPDATA (the roaming application-data folder, as
// the shell sets it for every user session), GetTempPathW, the program's own
// path (common/base/windows/wide_text.h).

#include <windows.h>

#include <string>

#include "common/base/windows/wide_text.h"
#include "core/config/host_paths.h"

namespace zelk::config {

std::optional<std::filesystem::path> appDataFolder() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(L"APPDATA", buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;  // unset or empty
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

std::filesystem::path tempFolder() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::optional<std::filesystem::path> executablePath() { return win::executablePath(); }

}  // namespace zelk::config
