// The record's lock on Windows: the file is held open without write or delete sharing, so no
// other process can change, replace or delete it, nor open it for writing; the system closes the
// handle when the process ends, however it ends.

#include <windows.h>

#include "common/fs/files.h"
#include "common/update/install_record.h"

namespace zelk::update {
namespace {

Error winError(const std::string& op, const std::filesystem::path& path, DWORD err) {
    int code = 0;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) code = kRecordMissing;
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) code = kRecordInUse;
    const std::string cause = code == kRecordInUse ? "in use by another update"
                                                   : std::system_category().message(static_cast<int>(err));
    return Error(op + " " + fs::pathText(path) + ": " + cause, code);
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Opened as the reparse point itself, so a link or junction in the record's place is seen,
// never followed.
bool isReparsePoint(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    return !::GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

Result<intptr_t> openWith(const std::filesystem::path& path, DWORD disposition) {
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                                   disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError(disposition == CREATE_NEW ? "create" : "open", path, ::GetLastError());
    if (isReparsePoint(h)) {
        ::CloseHandle(h);
        return Error("open " + fs::pathText(path) + ": a link, not a record");
    }
    return reinterpret_cast<intptr_t>(h);
}

}  // namespace

void InstallRecordFile::close() {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    handle_ = -1;
}

Status InstallRecordFile::append(std::string_view text) {
    const HANDLE h = handleOf(handle_);
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(h, end, nullptr, FILE_END)) return winError("seek", path_, ::GetLastError());
    while (!text.empty()) {
        DWORD n = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) {
            return winError("write", path_, ::GetLastError());
        }
        text.remove_prefix(n);
    }
    if (!::FlushFileBuffers(h)) return winError("sync", path_, ::GetLastError());
    return {};
}

Result<std::string> InstallRecordFile::readAll() {
    const HANDLE h = handleOf(handle_);
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return winError("seek", path_, ::GetLastError());
    std::string data;
    char buf[16384];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return winError("read", path_, ::GetLastError());
        if (n == 0) return data;
        data.append(buf, n);
    }
}

Status InstallRecordFile::remove() {
    // Marked for deletion through the handle we hold: the name goes when it closes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handleOf(handle_), FileDispositionInfo, &disposition, sizeof disposition)) {
        return winError("remove", path_, ::GetLastError());
    }
    close();
    return {};
}

Result<InstallRecordFile> createInstallRecord(const std::filesystem::path& path, std::string_view header) {
    // CREATE_NEW without write sharing: the record is held from the moment its name exists.
    auto h = openWith(path, CREATE_NEW);
    if (!h) return h.error();
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = *h;
    if (auto st = record.append(header); !st) {
        static_cast<void>(record.remove());
        return st.error();
    }
    return record;
}

Result<InstallRecordFile> openInstallRecord(const std::filesystem::path& path) {
    auto h = openWith(path, OPEN_EXISTING);
    if (!h) return h.error();
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = *h;
    return record;
}

InstallRecordState installRecordState(const std::filesystem::path& appDir) {
    // Read access only (the app may run without the rights to write the program folder); sharing
    // only reading, which an update that holds the record for writing refuses.
    const HANDLE h = ::CreateFileW(installRecordPath(appDir).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return InstallRecordState::none;
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return InstallRecordState::inUse;
        return InstallRecordState::interrupted;
    }
    ::CloseHandle(h);
    return InstallRecordState::interrupted;
}

}  // namespace zelk::update
