// The application's programs on Windows: the process snapshot (CreateToolhelp32Snapshot) names
// the candidates by executable file name, and each candidate's image path
// (QueryFullProcessImageNameW) decides whether it runs from the application folder. Only those
// are waited for and ended (TerminateProcess): taskkill /IM would end every process of the name
// on the machine, another product's xray.exe or another user's session among them.

#include <windows.h>
// windows.h first.
#include <tlhelp32.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "platform.h"
#include "windows/win32_api.h"

namespace zelk::updater {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// "C:\PROGRAM FILES\ZELKVPN\" from a path, as the file system compares names.
std::string folderKey(std::string path) {
    if (!endsWith(path, "\\")) path += '\\';
    return upperCaseName(path);
}

// The folder as given and as the system resolves it (a junction on the way, a short name), so an
// image path in either form is recognised.
std::vector<std::string> folderKeys(const std::filesystem::path& appDir) {
    std::vector<std::string> keys = {folderKey(fs::pathText(appDir.lexically_normal().make_preferred()))};
    Handle folder(::CreateFileW(appDir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) return keys;
    std::wstring final(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(folder.get(), final.data(), static_cast<DWORD>(final.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= final.size()) return keys;
    final.resize(n);
    if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        final = L"\\\\" + final.substr(8);
    } else if (final.rfind(L"\\\\?\\", 0) == 0) {
        final = final.substr(4);
    }
    keys.push_back(folderKey(win::narrow(final)));
    return keys;
}

std::optional<std::string> imagePath(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) return std::nullopt;
    path.resize(size);
    return win::narrow(path);
}

// Every live process of the name whose image lies inside the folder, opened with the access
// asked for. One that cannot be opened or whose image cannot be read is passed over.
std::vector<Handle> programsInFolder(std::string_view name, const std::filesystem::path& appDir, DWORD access) {
    std::vector<Handle> found;
    Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) return found;
    const std::string wanted = upperCaseName(name);
    const std::vector<std::string> keys = folderKeys(appDir);
    const DWORD self = ::GetCurrentProcessId();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || upperCaseName(win::narrow(entry.szExeFile)) != wanted) continue;
        Handle process(::OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
        if (!process) continue;
        const auto image = imagePath(process.get());
        if (!image) continue;
        const std::string key = upperCaseName(*image);
        bool inside = false;
        for (const auto& folder : keys) inside = inside || startsWith(key, folder);
        // An ended process whose object someone still holds open runs no more.
        if (inside && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) found.push_back(std::move(process));
    }
    return found;
}

class ProcessSnapshot final : public ProcessControl {
public:
    bool isProcessRunning(std::string_view name, const std::filesystem::path& appDir) override {
        return !programsInFolder(name, appDir, 0).empty();
    }

    Status killProcess(std::string_view name, const std::filesystem::path& appDir) override {
        const std::vector<Handle> programs = programsInFolder(name, appDir, PROCESS_TERMINATE);
        if (programs.empty()) return Error("no running process named " + std::string(name));
        int ended = 0;
        DWORD lastErr = 0;
        for (const auto& process : programs) {
            if (::TerminateProcess(process.get(), 1)) {
                ++ended;
            } else {
                lastErr = ::GetLastError();
            }
        }
        if (ended == 0) return Error("terminate " + std::string(name) + ": " + win32::errorText(lastErr));
        return {};
    }
};

}  // namespace

std::unique_ptr<ProcessControl> systemProcessControl() { return std::make_unique<ProcessSnapshot>(); }

}  // namespace zelk::updater
