// Every component from the root is opened with CreateFileW and FILE_FLAG_OPEN_REPARSE_POINT (a
// link or junction is then opened itself, never its target) and held open without
// FILE_SHARE_DELETE, so nobody renames or replaces it while it is in use. Each handle's attributes
// (GetFileInformationByHandle) must show no FILE_ATTRIBUTE_REPARSE_POINT, a file one link, and
// GetFinalPathNameByHandleW of each handle must be the path asked for: a junction or an
// object-manager link swapped in for a component in between would show there. Renames and
// deletions go through the checked file's own handle (SetFileInformationByHandle with
// FileRenameInfo to a name in the held folder, and FileDispositionInfo).

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/fs/windows/token_user.h"
#include "common/fs/machine_folder.h"

namespace zelk::fs {

struct Folder::Held {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // GetFinalPathNameByHandleW of the folder ("\\?\C:\..."): the prefix of every path opened in it.
    std::wstring final;
    // The folders above stay open as long as this one is.
    std::shared_ptr<const Held> parent;
    ~Held() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

namespace {

// xray.exe keeps its logs open for appending while it runs, and readers of the core's log share
// everything: a file is opened sharing reading, writing and deletion, so nothing here blocks them.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders are shared for everything but deletion: a held folder cannot be renamed or removed.
constexpr DWORD kShareFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
// A held folder is listed, and its attributes and owner (READ_CONTROL) read.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

Error winError(const std::string& op, const std::filesystem::path& path, DWORD err) {
    const bool notFound = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return Error(op + " " + pathText(path) + ": " + std::system_category().message(static_cast<int>(err)),
                 notFound ? kNotFound : 0);
}

Error notPlain(const std::filesystem::path& path, const std::string& what) {
    return Error(pathText(path) + " " + what, kNotPlain);
}

// Closes the handle when the scope ends.
struct handleGuard {
    HANDLE h;
    ~handleGuard() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    HANDLE release() {
        const HANDLE out = h;
        h = INVALID_HANDLE_VALUE;
        return out;
    }
};

Result<std::wstring> finalPathOf(HANDLE h, const std::filesystem::path& path) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return winError("resolve", path, GetLastError());
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

Status checkName(std::string_view name, const std::filesystem::path& folder) {
    if (isPlainName(name)) return {};
    // Appended piece by piece: g++ 12 at -O3 takes "\"" + std::string(name) for an overlapping
    // copy (-Werror=restrict).
    std::string message = "\"";
    message.append(name);
    message.append("\" is not a plain name in ");
    message.append(pathText(folder));
    return Error(message);
}

std::wstring wideName(std::string_view name) { return pathFromText(name).wstring(); }

// The handle names exactly the path intended: no junction or link stood in for a component.
Status checkFinal(HANDLE h, const std::wstring& intended, const std::filesystem::path& path) {
    auto final = finalPathOf(h, path);
    if (!final) return final.error();
    if (!samePath(*final, intended))
        return notPlain(path, "lies elsewhere (" + pathText(*final) + "): a link is on its way");
    return {};
}

// A folder below parent (final path parentFinal), opened as itself and checked.
Result<std::shared_ptr<const Folder::Held>> openComponent(const std::shared_ptr<const Folder::Held>& parent,
                                                          std::string_view name, bool create,
                                                          const std::filesystem::path& full) {
    const std::wstring intended = parent->final + L"\\" + wideName(name);
    const auto openIt = [&] {
        return CreateFileW(intended.c_str(), kFolderAccess, kShareFolder, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    handleGuard h{openIt()};
    if (h.h == INVALID_HANDLE_VALUE && create && GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (!CreateDirectoryW(intended.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return winError("mkdir", full, GetLastError());
        }
        h.h = openIt();
    }
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", full, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return winError("stat", full, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return notPlain(full, "is a link or junction");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return notPlain(full, "is not a folder");
    if (auto st = checkFinal(h.h, intended, full); !st) return st.error();
    auto held = std::make_shared<Folder::Held>();
    held->handle = h.release();
    held->final = intended;
    held->parent = parent;
    return std::shared_ptr<const Folder::Held>(std::move(held));
}

// A file of the folder opened as itself: a regular file with one link at exactly the path meant.
Result<HANDLE> openFile(const Folder::Held& held, std::string_view name, DWORD access, DWORD disposition,
                        const std::filesystem::path& full) {
    const std::wstring intended = held.final + L"\\" + wideName(name);
    handleGuard h{CreateFileW(intended.c_str(), access | FILE_READ_ATTRIBUTES, kShareAll, nullptr, disposition,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", full, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return winError("stat", full, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return notPlain(full, "is a link or junction");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notPlain(full, "is a folder");
    if (info.nNumberOfLinks != 1) return notPlain(full, "has " + std::to_string(info.nNumberOfLinks) + " names");
    if (auto st = checkFinal(h.h, intended, full); !st) return st.error();
    return h.release();
}

Status writeAll(HANDLE h, std::string_view data, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(h, data.data() + done, chunk, &put, nullptr)) return winError("write", path, GetLastError());
        done += put;
    }
    return {};
}

Result<std::string> readFrom(HANDLE h, uint64_t start, uint64_t count, const std::filesystem::path& path) {
    LARGE_INTEGER pos{};
    pos.QuadPart = static_cast<LONGLONG>(start);
    if (!SetFilePointerEx(h, pos, nullptr, FILE_BEGIN)) return winError("seek", path, GetLastError());
    std::string data(static_cast<size_t>(count), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(h, data.data() + done, chunk, &got, nullptr)) return winError("read", path, GetLastError());
        if (got == 0) break;  // the file shrank meanwhile
        done += got;
    }
    data.resize(done);
    return data;
}

Result<uint64_t> sizeOf(HANDLE h, const std::filesystem::path& path) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) return winError("stat", path, GetLastError());
    return static_cast<uint64_t>(size.QuadPart);
}

// Renames the open file to the full path to, in the NT form ("\??\C:\...") that
// NtSetInformationFile takes as it is (a bare name or a RootDirectory handle are read differently
// by Windows' and wine's SetFileInformationByHandle). The folders on that path are the held ones,
// which nobody can rename or replace while they are open, and the folder itself holds the file,
// so it cannot become a junction. The system's error code, ERROR_SUCCESS when renamed.
DWORD renameHandle(HANDLE h, const std::wstring& to, bool replace) {
    const std::wstring dosPrefix = L"\\\\?\\";
    const std::wstring name = to.rfind(dosPrefix, 0) == 0 ? L"\\??\\" + to.substr(dosPrefix.size()) : to;
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    if (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) return GetLastError();
    return ERROR_SUCCESS;
}

// Marks the open file (or the link itself, when opened as one) for deletion at its last close.
Status deleteHandle(HANDLE h, const std::filesystem::path& path) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
        return winError("remove", path, GetLastError());
    }
    return {};
}

// A new temporary file beside name holding data, flushed to disk, still open (with DELETE access,
// so it is renamed or removed through this handle).
Result<HANDLE> writeTemp(const Folder::Held& held, std::string_view name, std::string_view data,
                         const std::filesystem::path& folder, std::filesystem::path& tmpPath) {
    uint8_t rnd[kTempDigits];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string tmp = std::string(name) + std::string(kTempInfix);
    for (uint8_t b : rnd) tmp += "0123456789abcdef"[b & 0xF];
    tmpPath = folder / pathFromText(tmp);
    const std::wstring intended = held.final + L"\\" + wideName(tmp);
    handleGuard h{CreateFileW(intended.c_str(), GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", tmpPath, GetLastError());
    Status st = checkFinal(h.h, intended, tmpPath);
    if (st) st = writeAll(h.h, data, tmpPath);
    // A delayed write error (a failing disk, a redirected folder on a share) shows up only here.
    if (st && !FlushFileBuffers(h.h)) st = winError("flush", tmpPath, GetLastError());
    if (!st) {
        (void)deleteHandle(h.h, tmpPath);
        return st.error();
    }
    return h.release();
}

// data under name, written whole beside it first (writeTemp) and then renamed to name, over what
// is there only when replace. The rename's error code (ERROR_SUCCESS when placed); the temporary
// file is gone whenever the rename failed.
Result<DWORD> placeNew(const Folder::Held& held, std::string_view name, std::string_view data,
                       const std::filesystem::path& folder, bool replace) {
    std::filesystem::path tmpPath;
    auto tmp = writeTemp(held, name, data, folder, tmpPath);
    if (!tmp) return tmp.error();
    const handleGuard guard{*tmp};
    const DWORD err = renameHandle(*tmp, held.final + L"\\" + wideName(name), replace);
    if (err != ERROR_SUCCESS) (void)deleteHandle(*tmp, tmpPath);
    return err;
}

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& root, const std::filesystem::path& rel, bool create, unsigned) {
    if (rel.has_root_path()) return Error(pathText(rel) + " is not a relative path");
    // The root is a known folder, taken as the system resolves it.
    handleGuard h{
        CreateFileW(root.c_str(), kFolderAccess, kShareFolder, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", root, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return winError("stat", root, GetLastError());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return notPlain(root, "is not a folder");
    auto final = finalPathOf(h.h, root);
    if (!final) return final.error();
    // A drive's root resolves to "\\?\C:\": its trailing separator is the one joined below.
    if (!final->empty() && final->back() == L'\\') final->pop_back();
    auto top = std::make_shared<Held>();
    top->handle = h.release();
    top->final = std::move(*final);
    std::shared_ptr<const Held> held = std::move(top);
    std::filesystem::path path = root;
    for (const auto& part : rel) {
        const std::string name = pathText(part);
        if (name.empty()) continue;  // a trailing separator
        if (auto st = checkName(name, path); !st) return st.error();
        path /= part;
        auto next = openComponent(held, name, create, path);
        if (!next) return next.error();
        held = std::move(*next);
    }
    return Folder(std::move(path), std::move(held));
}

Result<Folder> Folder::sub(std::string_view name, bool create, unsigned) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto held = openComponent(held_, name, create, full);
    if (!held) return held.error();
    return Folder(full, std::move(*held));
}

Result<std::vector<unsigned char>> tokenUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return Error("open the process token: Windows error " + std::to_string(GetLastError()));
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    const BOOL ok = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) return Error("read the process token's user: Windows error " + std::to_string(err));
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

Result<Folder> Folder::subForUser(std::string_view name, unsigned) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    auto user = tokenUser();
    if (!user) return user.error();
    // An owner and no DACL: CreateDirectoryW takes the owner as given (any SID of the token may
    // be one) and builds the list from what the parent passes on.
    SECURITY_DESCRIPTOR sd{};
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&sd, user->data(), FALSE)) {
        return winError("build the owner of", pathOf(name), GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), &sd, FALSE};
    const std::wstring intended = held_->final + L"\\" + wideName(name);
    if (!CreateDirectoryW(intended.c_str(), &sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return winError("mkdir", pathOf(name), GetLastError());
    }
    return sub(name);
}

Result<std::string> Folder::owner() const {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(held_->handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                     nullptr, &sd);
    if (rc != ERROR_SUCCESS) return winError("read the owner of", path_, rc);
    LPWSTR text = nullptr;
    const BOOL ok = owner != nullptr && ConvertSidToStringSidW(owner, &text);
    const DWORD err = GetLastError();
    LocalFree(sd);
    if (!ok) return winError("read the owner of", path_, err);
    std::string out = pathText(std::filesystem::path(text));
    LocalFree(text);
    return out;
}

Result<std::string> runningUser() { return machineUserFolderName(); }

Result<EntryInfo> Folder::stat(std::string_view name) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    const std::wstring intended = held_->final + L"\\" + wideName(name);
    const handleGuard h{CreateFileW(intended.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return EntryInfo{};
        return winError("stat", full, err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return winError("stat", full, GetLastError());
    EntryInfo out;
    out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? EntryKind::link
               : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? EntryKind::folder
                                                                           : EntryKind::file;
    out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    return out;
}

Result<std::vector<std::string>> Folder::list() const {
    // A handle of its own: an enumeration keeps its place in the handle it runs on.
    const handleGuard h{CreateFileW(held_->final.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) return winError("open", path_, GetLastError());
    if (auto st = checkFinal(h.h, held_->final, path_); !st) return st.error();
    std::vector<std::string> names;
    std::vector<unsigned char> buf(64 * 1024);
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(h.h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
            const DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_FILES) break;
            return winError("read folder", path_, err);
        }
        cls = FileIdBothDirectoryInfo;
        size_t offset = 0;
        for (;;) {
            const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + offset);
            const std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(pathText(std::filesystem::path(name)));
            if (e->NextEntryOffset == 0) break;
            offset += e->NextEntryOffset;
        }
    }
    return names;
}

Result<std::string> Folder::read(std::string_view name, uint64_t maxBytes) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto h = openFile(*held_, name, GENERIC_READ, OPEN_EXISTING, full);
    if (!h) return h.error();
    const handleGuard guard{*h};
    const Error tooLarge(pathText(full) + " is larger than " + std::to_string(maxBytes) + " bytes", kTooLarge);
    auto size = sizeOf(*h, full);
    if (!size) return size.error();
    if (*size > maxBytes) return tooLarge;
    // Read to the end, not to the size seen: the file may have grown since, past the cap too.
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(*h, buf, sizeof buf, &got, nullptr)) return winError("read", full, GetLastError());
        if (got == 0) return data;
        if (data.size() + got > maxBytes) return tooLarge;
        data.append(buf, got);
    }
}

Result<std::string> Folder::readTail(std::string_view name, uint64_t n) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto h = openFile(*held_, name, GENERIC_READ, OPEN_EXISTING, full);
    if (!h) return h.error();
    const handleGuard guard{*h};
    auto size = sizeOf(*h, full);
    if (!size) return size.error();
    const uint64_t start = *size > n ? *size - n : 0;
    return readFrom(*h, start, *size - start, full);
}

Status Folder::writeAtomic(std::string_view name, std::string_view data, unsigned) const {
    if (auto st = checkName(name, path_); !st) return st;
    // The rename replaces the name itself: a link there is replaced, not followed.
    auto err = placeNew(*held_, name, data, path_, true);
    if (!err) return err.error();
    if (*err != ERROR_SUCCESS) return winError("rename", pathOf(name), *err);
    return {};
}

Result<bool> Folder::createAtomic(std::string_view name, std::string_view data, unsigned) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    auto err = placeNew(*held_, name, data, path_, false);
    if (!err) return err.error();
    if (*err == ERROR_ALREADY_EXISTS || *err == ERROR_FILE_EXISTS) return false;
    if (*err != ERROR_SUCCESS) return winError("rename", pathOf(name), *err);
    return true;
}

Result<uint64_t> Folder::append(std::string_view name, std::string_view data, unsigned) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end of the file, also
    // when another handle wrote meanwhile. OPEN_ALWAYS with FILE_FLAG_OPEN_REPARSE_POINT opens a
    // link in the name's place itself, which the checks refuse; it never creates its target.
    auto h = openFile(*held_, name, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, full);
    if (!h) return h.error();
    const handleGuard guard{*h};
    if (auto st = writeAll(*h, data, full); !st) return st.error();
    return sizeOf(*h, full);
}

Status Folder::overwrite(std::string_view name, std::string_view data) const {
    if (auto st = checkName(name, path_); !st) return st;
    const std::filesystem::path full = pathOf(name);
    // Cut only once it is known to be a plain file of this folder (CREATE_ALWAYS would cut first).
    auto h = openFile(*held_, name, GENERIC_WRITE, OPEN_EXISTING, full);
    if (!h) return h.error();
    const handleGuard guard{*h};
    if (!SetEndOfFile(*h)) return winError("truncate", full, GetLastError());
    return writeAll(*h, data, full);
}

Status Folder::truncate(std::string_view name) const { return overwrite(name, {}); }

Result<bool> Folder::rename(std::string_view from, std::string_view to, bool replace) const {
    if (auto st = checkName(from, path_); !st) return st.error();
    if (auto st = checkName(to, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(from);
    auto h = openFile(*held_, from, DELETE, OPEN_EXISTING, full);
    if (!h) return h.error();
    const handleGuard guard{*h};
    if (const DWORD err = renameHandle(*h, held_->final + L"\\" + wideName(to), replace); err != ERROR_SUCCESS) {
        if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS)) return false;
        return winError("rename", full, err);
    }
    return true;
}

Result<bool> Folder::remove(std::string_view name) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    const std::wstring intended = held_->final + L"\\" + wideName(name);
    // Opened as itself: a link or junction is removed, never what it points at.
    const handleGuard h{CreateFileW(intended.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (h.h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return false;
        return winError("remove", full, err);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return winError("stat", full, GetLastError());
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (!link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return notPlain(full, "is a folder");
    if (auto st = checkFinal(h.h, intended, full); !st) return st.error();
    if (auto st = deleteHandle(h.h, full); !st) return st.error();
    return true;
}

}  // namespace zelk::fs
