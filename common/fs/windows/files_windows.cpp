#include <windows.h>
#include <sddl.h>

#include <algorithm>

#include "common/base/random.h"
#include "common/fs/files.h"

namespace zelk::fs {
namespace {

Error winError(const std::string& op, const std::filesystem::path& path, DWORD err) {
    const bool notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Error(op + " " + pathText(path) + ": " + std::system_category().message(static_cast<int>(err)),
                 notFound ? kNotFound : 0);
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    std::string data;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            return winError("read", path, err);
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    CloseHandle(h);
    return data;
}

namespace {

// Writes data to a new temporary file beside path, flushed to disk.
Result<std::filesystem::path> writeTemp(const std::filesystem::path& path, std::string_view data) {
    uint8_t rnd[6];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    static_assert(sizeof rnd == kTempDigits);
    std::wstring suffix(kTempInfix.begin(), kTempInfix.end());
    for (uint8_t b : rnd) suffix += L"0123456789abcdef"[b & 0xF];
    std::filesystem::path tmp = path.wstring() + suffix;

    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, GetLastError());
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) {
            const DWORD err = GetLastError();
            CloseHandle(h);
            DeleteFileW(tmp.c_str());
            return winError("write", tmp, err);
        }
        done += n;
    }
    // A delayed write error (a redirected folder on a network share, a failing disk) shows up
    // only here; the old file must then stay.
    const BOOL flushed = FlushFileBuffers(h);
    const DWORD flushErr = flushed ? ERROR_SUCCESS : GetLastError();
    const BOOL closed = CloseHandle(h);
    const DWORD closeErr = closed ? ERROR_SUCCESS : GetLastError();
    if (!flushed || !closed) {
        DeleteFileW(tmp.c_str());
        return winError(flushed ? "close" : "flush", tmp, flushed ? closeErr : flushErr);
    }
    return tmp;
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned) {
    auto tmp = writeTemp(path, data);
    if (!tmp) return tmp.error();
    // MoveFileExW replaces the old file in one step on the same volume.
    if (!MoveFileExW(tmp->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp->c_str());
        return winError("rename", path, err);
    }
    return {};
}

Result<bool> createFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned) {
    auto tmp = writeTemp(path, data);
    if (!tmp) return tmp.error();
    // Without MOVEFILE_REPLACE_EXISTING the move fails when another process got there first.
    if (!MoveFileExW(tmp->c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(tmp->c_str());
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
        return winError("rename", path, err);
    }
    return true;
}

Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
        return winError("rename", from, err);
    }
    return true;
}

Status createPrivateDir(const std::filesystem::path& path) {
    // D:P protects the list from inheritance; OICI passes both entries on to the files and
    // folders made inside. FA is full access for SYSTEM (SY) and the Administrators group (BA).
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return winError("security descriptor for", path, GetLastError());
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const BOOL created = CreateDirectoryW(path.c_str(), &attributes);
    const DWORD err = GetLastError();
    LocalFree(descriptor);
    if (!created) return winError("mkdir", path, err);
    return {};
}

std::filesystem::path systemTempFolder() {
    // The system's own folder (GetWindowsDirectoryW), not the environment a user sets.
    wchar_t buf[MAX_PATH + 1];
    const UINT n = GetWindowsDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n)) / L"Temp";
}

}  // namespace zelk::fs
