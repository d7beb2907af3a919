// The application's programs on Windows, through tasklist and taskkill from System32, started
// hidden with no input and their output read, never shown.

#include <windows.h>

#include <memory>
#include <vector>

#include "command_line.h"
#include "common/base/strings.h"
#include "common/base/windows/wide_text.h"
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

struct Finished {
    DWORD exitCode = 0;
    std::string output;
};

std::wstring systemProgram(const wchar_t* file) {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    return std::wstring(dir, n) + L"\\" + file;
}

// Runs System32\<file> with the arguments, each encoded for its command line, and waits.
Result<Finished> runHidden(const wchar_t* file, const std::vector<std::string>& args) {
    const std::wstring program = systemProgram(file);
    std::vector<std::string> all = {win::narrow(file)};
    all.insert(all.end(), args.begin(), args.end());
    std::wstring commandLine = win::widen(windowsCommandLine(all));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return Error(win32::errorText(::GetLastError()));
    Handle reader(readEnd), writer(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = nul.get();
    si.hStdOutput = writeEnd;
    si.hStdError = nul.get();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &si, &pi)) {
        return Error("exec: " + win::narrow(program) + ": " + win32::errorText(::GetLastError()));
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    writer.reset();  // the child holds the only write end now, so the read ends with it

    Finished done;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(reader.get(), buf, sizeof buf, &n, nullptr) && n > 0) done.output.append(buf, n);
    ::WaitForSingleObject(process.get(), INFINITE);
    ::GetExitCodeProcess(process.get(), &done.exitCode);
    return done;
}

class TaskTools final : public ProcessControl {
public:
    // tasklist /FI "IMAGENAME eq zelk_vpn.exe"
    bool isProcessRunning(std::string_view name) override {
        auto r = runHidden(L"tasklist.exe", {"/FI", "IMAGENAME eq " + std::string(name)});
        if (!r || r->exitCode != 0) return false;
        return toLowerAscii(r->output).find(toLowerAscii(name)) != std::string::npos;
    }

    // taskkill /IM zelk_vpn.exe /F
    Status killProcess(std::string_view name) override {
        auto r = runHidden(L"taskkill.exe", {"/IM", std::string(name), "/F"});
        if (!r) return r.error();
        if (r->exitCode != 0) return Error("exit status " + std::to_string(r->exitCode));
        return {};
    }
};

}  // namespace

std::unique_ptr<ProcessControl> systemProcessControl() { return std::make_unique<TaskTools>(); }

}  // namespace zelk::updater
