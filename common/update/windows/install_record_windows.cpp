// The record's lock on Windows: the file is held open without write or delete sharing, so no
// other process can change, replace or delete it, nor open it for writing; the system closes the
// handle when the process ends, however it ends. The record is opened relative to its open
// folder, as itself (never through a link).

#include <utility>

#include "common/fs/files.h"
#include "common/update/folder_internal.h"
#include "common/update/install_record.h"
#include "common/update/install_record_internal.h"
#include "common/update/windows/nt_files.h"

namespace zelk::update {
namespace {

using win::attributesOf;
using win::isReparsePoint;

const std::string kName(kInstallRecordName);

Error recordError(const std::string& op, const std::filesystem::path& path, DWORD err) {
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        return Error(op + " " + fs::pathText(path) + ": in use by another update", kRecordInUse);
    }
    Error e = win::winError(op, path, err);
    const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Error(e.message(), missing ? kRecordMissing : static_cast<int>(err));
}

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

Result<intptr_t> openWith(const Folder& folder, ULONG disposition) {
    const std::filesystem::path path = folder.pathOf(kName);
    DWORD code = 0;
    const HANDLE h = win::openRelative(handleOf(folder.native()), kName, GENERIC_READ | GENERIC_WRITE | DELETE,
                                       FILE_SHARE_READ, disposition, FILE_NON_DIRECTORY_FILE, &code);
    if (h == INVALID_HANDLE_VALUE) return recordError(disposition == FILE_CREATE ? "create" : "open", path, code);
    if (isReparsePoint(attributesOf(h))) {
        ::CloseHandle(h);
        return win::linkRefused(path);
    }
    return reinterpret_cast<intptr_t>(h);
}

}  // namespace

void InstallRecordFile::close() {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    if (folder_ != -1) ::CloseHandle(handleOf(folder_));
    handle_ = -1;
    folder_ = -1;
}

Status InstallRecordFile::append(std::string_view text) {
    const HANDLE h = handleOf(handle_);
    LARGE_INTEGER end{};
    if (!::SetFilePointerEx(h, end, nullptr, FILE_END)) return recordError("seek", path_, ::GetLastError());
    while (!text.empty()) {
        DWORD n = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) {
            return recordError("write", path_, ::GetLastError());
        }
        text.remove_prefix(n);
    }
    if (!::FlushFileBuffers(h)) return recordError("sync", path_, ::GetLastError());
    return {};
}

Result<std::string> InstallRecordFile::readAll() {
    const HANDLE h = handleOf(handle_);
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) return recordError("seek", path_, ::GetLastError());
    std::string data;
    char buf[16384];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) return recordError("read", path_, ::GetLastError());
        if (n == 0) return data;
        data.append(buf, n);
    }
}

Status InstallRecordFile::remove() {
    if (auto st = fileOpHook(FileOp::removeFile, path_); !st) return st;
    // Marked for deletion through the handle we hold: the name goes when it closes.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(handleOf(handle_), FileDispositionInfo, &disposition, sizeof disposition)) {
        return recordError("remove", path_, ::GetLastError());
    }
    const HANDLE folder = handleOf(std::exchange(folder_, -1));
    close();
    // The removal reaches the disk before anything the record protected is cleared.
    if (folder != INVALID_HANDLE_VALUE && folder != nullptr) {
        ::FlushFileBuffers(folder);
        ::CloseHandle(folder);
    }
    return {};
}

Result<InstallRecordFile> createInstallRecord(const Folder& recordFolder, std::string_view header) {
    // FILE_CREATE without write sharing: the record is held from the moment its name exists.
    auto h = openWith(recordFolder, FILE_CREATE);
    if (!h) return h.error();
    InstallRecordFile record;
    record.path_ = recordFolder.pathOf(kName);
    record.handle_ = *h;
    HANDLE folder = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), handleOf(recordFolder.native()), ::GetCurrentProcess(), &folder, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
        record.folder_ = reinterpret_cast<intptr_t>(folder);
    }
    if (auto st = record.append(header); !st) {
        static_cast<void>(record.remove());
        return st.error();
    }
    // Its name in the record folder on the disk too, as on Linux.
    if (auto st = recordFolder.sync(); !st) {
        static_cast<void>(record.remove());
        return st.error();
    }
    return record;
}

Result<InstallRecordFile> openInstallRecord(const Folder& recordFolder) {
    auto h = openWith(recordFolder, FILE_OPEN);
    if (!h) return h.error();
    InstallRecordFile record;
    record.path_ = recordFolder.pathOf(kName);
    record.handle_ = *h;
    HANDLE folder = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), handleOf(recordFolder.native()), ::GetCurrentProcess(), &folder, 0, FALSE,
                          DUPLICATE_SAME_ACCESS)) {
        record.folder_ = reinterpret_cast<intptr_t>(folder);
    }
    return record;
}

RecordLook lookAtRecord(const Folder& recordFolder) {
    // Read access only (the app may run without the rights to write the program folder), sharing
    // only reading, which an update that holds the record for writing refuses.
    DWORD code = 0;
    const HANDLE h = win::openRelative(handleOf(recordFolder.native()), kName, GENERIC_READ, FILE_SHARE_READ, FILE_OPEN,
                                       FILE_NON_DIRECTORY_FILE, &code);
    if (h == INVALID_HANDLE_VALUE) {
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return RecordLook::missing;
        if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return RecordLook::held;
        return RecordLook::unreadable;
    }
    const bool link = isReparsePoint(attributesOf(h));
    ::CloseHandle(h);
    return link ? RecordLook::unreadable : RecordLook::free;
}

}  // namespace zelk::update
