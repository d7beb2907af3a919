#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "command_line.h"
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

Status launchProgram(const std::filesystem::path& program, const std::filesystem::path& workingDir) {
    std::wstring commandLine = win::widen(windowsArg(fs::pathText(program)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, workingDir.c_str(), &si,
                          &pi)) {
        return Error("start " + fs::pathText(program) + ": " + win32::errorText(::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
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

}  // namespace zelk::updater
