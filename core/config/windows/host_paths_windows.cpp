// Win32 halves: GetEnvironmentVariableW for APPDATA (the roaming application-data folder, as
// the shell sets it for every user session), GetTempPathW, the program's own
// path (common/base/windows/wide_text.h), and a folder's owner (GetNamedSecurityInfoW,
// ConvertSidToStringSidW).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "common/base/windows/wide_text.h"
#include "common/fs/machine_folder.h"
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

std::optional<std::string> ownerOf(const std::filesystem::path& path) {
    // Read from the object opened as itself: a junction or link at path is not followed.
    HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    CloseHandle(h);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    std::optional<std::string> out;
    LPWSTR text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
        out = win::narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

std::optional<std::string> ordinaryUser() {
    auto sid = fs::machineUserFolderName();
    if (!sid) return std::nullopt;
    return *sid;
}

}  // namespace zelk::config
