// CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its
// target, and FileAttributeTagInfo tells it apart; GetFinalPathNameByHandleW must then name the
// path asked for, or a folder on the way was a junction (or the path a hard-to-see alias of
// another file).

#include <windows.h>

#include <string>
#include <system_error>

#include "app/services/no_follow_read.h"
#include "common/base/windows/wide_text.h"

namespace zelk::app {
namespace {

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

std::string text(const std::filesystem::path& p) { return win::narrow(p.wstring()); }

Error systemError(const std::filesystem::path& p, DWORD err) {
    return Error(text(p) + ": " + std::system_category().message(static_cast<int>(err)));
}

// The final path without the "\\?\" prefix GetFinalPathNameByHandleW puts before a drive path.
std::wstring finalPath(HANDLE h) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        buf.resize(n);
    }
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + buf.substr(8);
    if (buf.rfind(L"\\\\?\\", 0) == 0) return buf.substr(4);
    return buf;
}

}  // namespace

Result<std::optional<std::string>> readRegularFileNoFollow(const std::filesystem::path& path, size_t cap) {
    Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (file.h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
        return systemError(path, err);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.h, FileAttributeTagInfo, &tag, sizeof tag)) {
        return systemError(path, GetLastError());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error(text(path) + " is a link or junction");
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file.h) != FILE_TYPE_DISK) {
        return Error(text(path) + " is not a regular file");
    }
    const std::wstring wanted = std::filesystem::absolute(path).lexically_normal().wstring();
    const std::wstring found = finalPath(file.h);
    if (CompareStringOrdinal(wanted.c_str(), -1, found.c_str(), -1, TRUE) != CSTR_EQUAL) {
        return Error(text(path) + " is reached through a link or junction");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.h, &size)) return systemError(path, GetLastError());
    if (static_cast<unsigned long long>(size.QuadPart) > cap) return Error(text(path) + " is too large");
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.h, buf, sizeof buf, &got, nullptr)) return systemError(path, GetLastError());
        if (got == 0) break;
        data.append(buf, got);
        if (data.size() > cap) return Error(text(path) + " is too large");
    }
    return std::optional<std::string>(std::move(data));
}

}  // namespace zelk::app
