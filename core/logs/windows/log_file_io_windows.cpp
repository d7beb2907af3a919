#include <windows.h>

#include <algorithm>
#include <system_error>

#include "common/fs/files.h"
#include "core/logs/log_file_io.h"

namespace zelk::logs::fileio {
namespace {

// xray.exe keeps both logs open for appending while it runs. A second CreateFileW on such a
// file fails with ERROR_SHARING_VIOLATION unless its share mode admits the other handle's
// reading and writing; deleting is admitted too so nothing here blocks a clean-up.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error winError(const char* op, const std::filesystem::path& path, DWORD err) {
    return Error(std::string(op) + " " + fs::pathText(path) + ": " + std::system_category().message(static_cast<int>(err)));
}

// Closes the handle when the scope ends.
struct handleGuard {
    HANDLE h;
    ~handleGuard() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

Result<std::string> readTail(const std::filesystem::path& path, uint64_t n) {
    const handleGuard f{
        CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return winError("stat", path, GetLastError());
    const uint64_t total = static_cast<uint64_t>(size.QuadPart);
    const uint64_t start = total > n ? total - n : 0;
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(start);
    if (!SetFilePointerEx(f.h, pos, nullptr, FILE_BEGIN)) return winError("seek", path, GetLastError());
    std::string data(static_cast<size_t>(total - start), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(f.h, data.data() + done, chunk, &got, nullptr)) {
            return winError("read", path, GetLastError());
        }
        if (got == 0) break;  // the file shrank meanwhile
        done += got;
    }
    data.resize(done);
    return data;
}

Status overwrite(const std::filesystem::path& path, std::string_view data) {
    // CREATE_ALWAYS truncates an existing file in place (same file, same open handles).
    const handleGuard f{
        CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(f.h, data.data() + done, chunk, &put, nullptr)) {
            return winError("write", path, GetLastError());
        }
        done += put;
    }
    return {};
}

Status truncateExisting(const std::filesystem::path& path) {
    // TRUNCATE_EXISTING fails with ERROR_FILE_NOT_FOUND rather than creating the file.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    if (!CloseHandle(h)) return winError("close", path, GetLastError());
    return {};
}

Result<uint64_t> append(const std::filesystem::path& path, std::string_view data) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, also
    // when another handle wrote meanwhile.
    const handleGuard f{
        CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (f.h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(f.h, data.data() + done, chunk, &put, nullptr)) return winError("write", path, GetLastError());
        done += put;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.h, &size)) return winError("stat", path, GetLastError());
    return static_cast<uint64_t>(size.QuadPart);
}

Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return winError("rename", from, GetLastError());
    }
    return {};
}

}  // namespace zelk::logs::fileio
