// Folders without following links on Windows. Each name is opened with NtCreateFile relative to
// the open folder's handle and FILE_OPEN_REPARSE_POINT, so a symbolic link, junction or other
// reparse point is opened as itself and refused; renames go through NtSetInformationFile
// (FileRenameInformation) with the target folder's handle as RootDirectory, deletes through the
// disposition of a handle opened the same way.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "common/update/folder.h"
#include "common/update/folder_internal.h"
#include "common/update/windows/nt_files.h"
// After windows.h.
#include <sddl.h>

namespace zelk::update {
namespace {

using win::attributesOf;
using win::isReparsePoint;
using win::linkRefused;
using win::openRelative;
using win::winError;

HANDLE h(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
intptr_t raw(HANDLE handle) { return reinterpret_cast<intptr_t>(handle); }

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

ACCESS_MASK folderAccess(FolderAccess access) {
    ACCESS_MASK mask = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    // Adding entries, and FlushFileBuffers on the folder, which needs write access.
    if (access == FolderAccess::write) mask |= FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY;
    return mask;
}

bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

class Handle {
public:
    explicit Handle(HANDLE value = INVALID_HANDLE_VALUE) : value_(value) {}
    ~Handle() {
        if (value_ != INVALID_HANDLE_VALUE) ::CloseHandle(value_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return value_; }
    HANDLE release() { return std::exchange(value_, INVALID_HANDLE_VALUE); }
    bool valid() const { return value_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE value_;
};

// After a refused open of name: a link or junction in its place (opening a file link as a
// folder, or the other way round, fails before the reparse point is looked at) is named as such.
Error openError(const char* op, HANDLE root, std::string_view name, const std::filesystem::path& path, DWORD code) {
    DWORD ignored = 0;
    Handle look(openRelative(root, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, &ignored));
    if (look.valid() && (attributesOf(look.get()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkRefused(path);
    return winError(op, path, code);
}

// Marks the open entry for deletion: POSIX semantics (the name goes at once, even while other
// handles with delete sharing are open) and the read-only attribute ignored, where the system
// has them (Windows 10 1809 and later, on NTFS); the classic disposition elsewhere.
Status deleteOpen(HANDLE handle, const std::filesystem::path& path) {
    constexpr DWORD kDelete = 0x1, kPosixSemantics = 0x2, kIgnoreReadOnly = 0x10;
    struct DispositionEx {
        DWORD Flags;
    } ex{kDelete | kPosixSemantics | kIgnoreReadOnly};
    // FileDispositionInfoEx.
    if (::SetFileInformationByHandle(handle, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &ex, sizeof ex)) return {};
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic)) return {};
    return winError("remove", path, ::GetLastError());
}

// A security descriptor made from its SDDL text, freed with the object.
struct Security {
    explicit Security(const wchar_t* sddl) {
        ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr);
    }
    ~Security() {
        if (descriptor) ::LocalFree(descriptor);
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// A protected access list for a folder only its owner may use: SYSTEM, the Administrators and
// the owner (for an elevated process, the Administrators group itself), nothing inherited.
constexpr wchar_t kPrivateSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
// The machine folder's own: owner Administrators, SYSTEM and the Administrators alone.
constexpr wchar_t kAdminSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The handle of the creation of name below folder, with security when given, without
// FILE_SHARE_DELETE: from its first moment no other process can delete or rename the folder
// while it is open.
Result<HANDLE> createHeld(HANDLE folder, std::string_view name, const std::filesystem::path& path,
                          PSECURITY_DESCRIPTOR security) {
    DWORD code = 0;
    const HANDLE made = openRelative(folder, name, folderAccess(FolderAccess::write), FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     FILE_CREATE, FILE_DIRECTORY_FILE, &code, security);
    if (made == INVALID_HANDLE_VALUE) return winError("mkdir", path, code);
    return made;
}

}  // namespace

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (handle_ != -1) ::CloseHandle(h(handle_));
    handle_ = -1;
}

Result<size_t> File::read(char* buffer, size_t size) {
    DWORD n = 0;
    const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    if (!::ReadFile(h(handle_), buffer, want, &n, nullptr)) return winError("read", path_, ::GetLastError());
    return static_cast<size_t>(n);
}

Status File::write(std::string_view data) {
    while (!data.empty()) {
        DWORD n = 0;
        const DWORD want = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        if (!::WriteFile(h(handle_), data.data(), want, &n, nullptr) || n == 0) {
            return winError("write", path_, ::GetLastError());
        }
        data.remove_prefix(n);
    }
    return {};
}

Status File::sync() {
    if (auto st = fileOpHook(FileOp::syncFile, path_); !st) return st;
    if (!::FlushFileBuffers(h(handle_))) return winError("sync", path_, ::GetLastError());
    return {};
}

Result<std::FILE*> File::release(const char* mode) {
    const bool readOnly = mode[0] == 'r' && std::string_view(mode).find('+') == std::string_view::npos;
    const int fd = ::_open_osfhandle(handle_, (readOnly ? _O_RDONLY : _O_RDWR) | _O_BINARY);
    if (fd < 0) return winError("open", path_, ERROR_TOO_MANY_OPEN_FILES);
    handle_ = -1;  // the descriptor owns the handle now
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        ::_close(fd);
        return winError("open", path_, ERROR_NOT_ENOUGH_MEMORY);
    }
    return f;
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), access_(other.access_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
        access_ = other.access_;
    }
    return *this;
}

Folder::~Folder() { close(); }

void Folder::close() {
    if (handle_ != -1) ::CloseHandle(h(handle_));
    handle_ = -1;
}

Result<Folder> Folder::open(const std::filesystem::path& path, FolderAccess access) {
    // FILE_FLAG_BACKUP_SEMANTICS opens a folder; FILE_FLAG_OPEN_REPARSE_POINT the junction or
    // link in the folder's place itself, which is then refused.
    Handle folder(::CreateFileW(path.c_str(), folderAccess(access), kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.valid()) return winError("open", path, ::GetLastError());
    const DWORD attributes = attributesOf(folder.get());
    if (isReparsePoint(attributes)) return linkRefused(path);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return winError("open", path, ERROR_DIRECTORY);
    return Folder(path, raw(folder.release()), access);
}

Result<EntryType> Folder::type(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    DWORD code = 0;
    // Reading attributes is never refused for sharing.
    Handle entry(openRelative(h(handle_), name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, &code));
    if (!entry.valid()) {
        if (isMissing(code)) return EntryType::missing;
        return winError("stat", pathOf(name), code);
    }
    const DWORD attributes = attributesOf(entry.get());
    if (attributes == INVALID_FILE_ATTRIBUTES) return winError("stat", pathOf(name), ::GetLastError());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryType::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::other;
    return EntryType::file;
}

Result<Folder> Folder::openFolder(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    DWORD code = 0;
    Handle folder(openRelative(h(handle_), name, folderAccess(access_), kShareAll, FILE_OPEN, FILE_DIRECTORY_FILE, &code));
    if (!folder.valid()) return openError("open", h(handle_), name, pathOf(name), code);
    if (isReparsePoint(attributesOf(folder.get()))) return linkRefused(pathOf(name));
    return Folder(pathOf(name), raw(folder.release()), access_);
}

Status Folder::makeFolder(std::string_view name, unsigned) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::makeFolder, pathOf(name)); !st) return st;
    DWORD code = 0;
    Handle made(openRelative(h(handle_), name, FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, FILE_CREATE,
                             FILE_DIRECTORY_FILE, &code));
    if (!made.valid()) return winError("mkdir", pathOf(name), code);
    return {};
}

Result<File> Folder::openFile(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    DWORD code = 0;
    // Others may read it meanwhile, not change it.
    Handle file(
        openRelative(h(handle_), name, FILE_GENERIC_READ, FILE_SHARE_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &code));
    if (!file.valid()) return openError("open", h(handle_), name, pathOf(name), code);
    if (isReparsePoint(attributesOf(file.get()))) return linkRefused(pathOf(name));
    return File(pathOf(name), raw(file.release()));
}

Result<File> Folder::createFile(std::string_view name, unsigned) const {
    if (auto st = checkComponent(name); !st) return st.error();
    if (auto st = fileOpHook(FileOp::createFile, pathOf(name)); !st) return st.error();
    DWORD code = 0;
    // FILE_CREATE fails on any existing name, a link included: nothing is written through one.
    // Delete sharing lets this process rename the file while it still writes it (the log).
    Handle file(openRelative(h(handle_), name, FILE_GENERIC_READ | FILE_GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, &code));
    if (!file.valid()) return winError("create", pathOf(name), code);
    return File(pathOf(name), raw(file.release()));
}

Status Folder::rename(std::string_view from, const Folder& to, std::string_view toName) const {
    if (auto st = checkComponent(from); !st) return st;
    if (auto st = checkComponent(toName); !st) return st;
    if (auto st = fileOpHook(FileOp::rename, pathOf(from)); !st) return st;
    DWORD code = 0;
    // DELETE access is what a rename needs; a running program's file allows it (only deleting
    // or replacing such a file is refused).
    Handle source(
        openRelative(h(handle_), from, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN, 0, &code));
    if (!source.valid()) return winError("rename", pathOf(from), code);
    const std::wstring target = zelk::win::widen(toName);
    // FILE_RENAME_INFORMATION of the driver kit: with RootDirectory set, FileName is a name in that
    // folder. NtSetInformationFile takes it as documented; SetFileInformationByHandle wants
    // RootDirectory null and a path, which would be resolved again, links and all.
    struct RenameInformation {
        BOOLEAN ReplaceIfExists;
        HANDLE RootDirectory;
        ULONG FileNameLength;
        WCHAR FileName[1];
    };
    std::vector<std::byte> buffer(offsetof(RenameInformation, FileName) + (target.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = h(to.handle_);
    info->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(source.get(), &io, info, static_cast<ULONG>(buffer.size()),
                                                   FileRenameInformation);
    if (status < 0) return winError("rename", pathOf(from), ::RtlNtStatusToDosError(status));
    return {};
}

Status Folder::copyModeTo(std::string_view, File&) const { return {}; }

Status Folder::removeFile(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::removeFile, pathOf(name)); !st) return st;
    DWORD code = 0;
    Handle entry(
        openRelative(h(handle_), name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN, 0, &code));
    if (!entry.valid()) {
        if (isMissing(code)) return {};
        return winError("remove", pathOf(name), code);
    }
    const DWORD attributes = attributesOf(entry.get());
    // A junction or folder link is removed itself; a real folder is not a file.
    if (!isReparsePoint(attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return winError("remove", pathOf(name), ERROR_ACCESS_DENIED);
    }
    return deleteOpen(entry.get(), pathOf(name));
}

Status Folder::removeFolder(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::removeFolder, pathOf(name)); !st) return st;
    DWORD code = 0;
    Handle entry(openRelative(h(handle_), name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll, FILE_OPEN,
                              FILE_DIRECTORY_FILE, &code));
    if (!entry.valid()) {
        if (isMissing(code)) return {};
        return openError("remove", h(handle_), name, pathOf(name), code);
    }
    if (isReparsePoint(attributesOf(entry.get()))) return linkRefused(pathOf(name));
    return deleteOpen(entry.get(), pathOf(name));
}

Status Folder::sync() const {
    if (auto st = fileOpHook(FileOp::syncFolder, path_); !st) return st;
    if (::FlushFileBuffers(h(handle_))) return {};
    const DWORD code = ::GetLastError();
    // File systems that cannot flush a folder (FAT) keep its entries with the files' own flush.
    if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) return {};
    return winError("sync", path_, code);
}

Result<std::vector<std::string>> Folder::list() const {
    std::vector<std::string> names;
    std::vector<std::byte> buffer(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    while (true) {
        if (!::GetFileInformationByHandleEx(h(handle_), cls, buffer.data(), static_cast<DWORD>(buffer.size()))) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_NO_MORE_FILES) return names;
            return winError("read", path_, code);
        }
        cls = FileFullDirectoryInfo;
        for (size_t at = 0;;) {
            const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer.data() + at);
            const std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (n != L"." && n != L"..") names.push_back(zelk::win::narrow(n));
            if (e->NextEntryOffset == 0) break;
            at += e->NextEntryOffset;
        }
    }
}

Status Folder::checkOwnPrivate() const { return {}; }

Result<Folder> Folder::makeHeldFolder(std::string_view name, unsigned mode) const {
    if (auto st = checkComponent(name); !st) return st.error();
    if (auto st = fileOpHook(FileOp::makeFolder, pathOf(name)); !st) return st.error();
    const Security privateAcl(kPrivateSddl);
    const bool isPrivate = (mode & 077) == 0;
    if (isPrivate && !privateAcl.descriptor) return winError("mkdir", pathOf(name), ::GetLastError());
    auto made = createHeld(h(handle_), name, pathOf(name), isPrivate ? privateAcl.descriptor : nullptr);
    if (!made) return made.error();
    return Folder(pathOf(name), raw(*made), FolderAccess::write);
}

Result<Folder> Folder::makeAdminFolder(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    if (auto st = fileOpHook(FileOp::makeFolder, pathOf(name)); !st) return st.error();
    // Setting the owner to Administrators takes a token in which that group may own objects: an
    // elevated one. Any other fails here, before anything exists.
    const Security adminAcl(kAdminSddl);
    if (!adminAcl.descriptor) return winError("mkdir", pathOf(name), ::GetLastError());
    auto made = createHeld(h(handle_), name, pathOf(name), adminAcl.descriptor);
    if (!made) return made.error();
    return Folder(pathOf(name), raw(*made), FolderAccess::write);
}

Result<bool> Folder::removeTreeUnlessHeld(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    DWORD code = 0;
    // Asking for delete access fails with a sharing violation while a run holds the folder.
    Handle taken(openRelative(h(handle_), name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                              FILE_OPEN, 0, &code));
    if (!taken.valid()) {
        if (code == ERROR_SHARING_VIOLATION) return false;
        return winError("open", pathOf(name), code);
    }
    if (auto st = removeTree(*this, name); !st) return st.error();
    return true;
}

}  // namespace zelk::update
