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

}  // namespace zelk::updater
