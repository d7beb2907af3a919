#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "platform.h"
#include "windows/win32_api.h"

namespace zelk::updater {
namespace {

Error fileError(const char* op, const std::filesystem::path& path, DWORD code) {
    return Error(std::string(op) + " " + fs::pathText(path) + ": " + win32::errorText(code), static_cast<int>(code));
}

// A C stream over a handle opened with CreateFileW, so a failure keeps the Windows error code
// (a sharing violation stays 32 instead of becoming EACCES).
Result<std::FILE*> openWith(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition, int flags,
                            const char* mode) {
    const HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fileError("open", path, ::GetLastError());
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        return fileError("open", path, ERROR_TOO_MANY_OPEN_FILES);
    }
    std::FILE* f = ::_fdopen(fd, mode);
    if (!f) {
        ::_close(fd);
        return fileError("open", path, ERROR_NOT_ENOUGH_MEMORY);
    }
    return f;
}

}  // namespace

std::string upperCaseName(std::string_view utf8) {
    std::wstring wide = win::widen(utf8);
    if (wide.empty()) return std::string(utf8);
    // Without LCMAP_LINGUISTIC_CASING the system's own upper-case table is used, the one the
    // file systems compare names with.
    const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()),
                                  nullptr, 0, nullptr, nullptr, 0);
    if (n <= 0) return std::string(utf8);
    std::wstring upper(static_cast<size_t>(n), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), static_cast<int>(wide.size()), upper.data(), n,
                    nullptr, nullptr, 0);
    return win::narrow(upper);
}

std::vector<std::string> commandLineArgs(int, char**) {
    std::vector<std::string> args;
    const auto& w = win32::api();
    if (!w.CommandLineToArgvW) return args;
    int count = 0;
    wchar_t** argv = w.CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv) return args;
    for (int i = 1; i < count; ++i) args.push_back(win::narrow(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::optional<std::filesystem::path> trustFileOverride() { return std::nullopt; }

void keepRunningWithoutReader() {}

void writeStdout(std::string_view data) {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
}

Result<std::FILE*> openForRead(const std::filesystem::path& path) {
    return openWith(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, _O_RDONLY, "rb");
}

Result<std::FILE*> createTruncated(const std::filesystem::path& path, unsigned) {
    return openWith(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_ALWAYS, _O_RDWR, "w+b");
}

// Others may read the file but not open it for writing while we hold it.
Result<std::FILE*> createUnshared(const std::filesystem::path& path) {
    return openWith(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, _O_RDWR, "w+b");
}

bool isSharingViolation(const Error& error) {
    return error.code() == ERROR_SHARING_VIOLATION || error.code() == ERROR_LOCK_VIOLATION;
}

Result<EntryKind> entryKind(const std::filesystem::path& path) {
    // The attributes of the name itself: a link or junction reports FILE_ATTRIBUTE_REPARSE_POINT
    // and is not followed.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return EntryKind::missing;
        return fileError("stat", path, err);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::other;
    return EntryKind::file;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return fileError("rename", from, ::GetLastError());
    }
    return {};
}

Status removeFile(const std::filesystem::path& path) {
    if (::DeleteFileW(path.c_str())) return {};
    DWORD err = ::GetLastError();
    // A link to a folder (a junction) is a folder entry of its own: removed as one, the folder
    // it names untouched.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (::RemoveDirectoryW(path.c_str())) return {};
        err = ::GetLastError();
    }
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fileError("remove", path, err);
}

Status removeFolder(const std::filesystem::path& path) {
    if (::RemoveDirectoryW(path.c_str())) return {};
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fileError("remove", path, err);
}

Status syncFile(std::FILE* file, const std::filesystem::path& path) {
    if (std::fflush(file) != 0) return fileError("sync", path, ERROR_WRITE_FAULT);
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
    if (!::FlushFileBuffers(handle)) return fileError("sync", path, ::GetLastError());
    return {};
}

Status copyPermissions(const std::filesystem::path&, std::FILE*) { return {}; }

}  // namespace zelk::updater
