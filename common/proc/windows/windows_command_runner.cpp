#include "common/proc/windows/windows_command_runner.h"

#include <windows.h>

#include <string>
#include <utility>

#include "common/base/strings.h"
#include "common/base/windows/wide_text.h"

namespace zelk::proc {
namespace {

// The System32 path of a known tool, or "" when program is not one.
std::wstring systemToolPath(std::string_view program) {
    std::string name = toLowerAscii(program);
    if (endsWith(name, ".exe")) name.resize(name.size() - 4);
    const wchar_t* rel = nullptr;
    if (name == "netsh") rel = L"netsh.exe";
    else if (name == "route") rel = L"route.exe";
    else if (name == "powershell") rel = L"WindowsPowerShell\\v1.0\\powershell.exe";
    else if (name == "ipconfig") rel = L"ipconfig.exe";
    else if (name == "pnputil") rel = L"pnputil.exe";
    else if (name == "tasklist") rel = L"tasklist.exe";
    else if (name == "taskkill") rel = L"taskkill.exe";
    if (rel == nullptr) return {};
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::wstring(dir, n) + L"\\" + rel;
}

}  // namespace

WindowsCommandRunner::WindowsCommandRunner(std::shared_ptr<launch::ProcessLauncher> launcher)
    : launcher_(std::move(launcher)) {}

Result<CommandOutput> WindowsCommandRunner::run(std::string_view program, const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) {
    std::wstring appPath;
    if (program.find_first_of("\\/") != std::string_view::npos) {
        appPath = win::widen(program);
    } else {
        appPath = systemToolPath(program);
        if (appPath.empty()) return Error("start " + std::string(program) + ": not a known system tool", kStartFailed);
    }
    auto result = runLaunched(*launcher_, std::filesystem::path(appPath), program, args, timeout);
    if (result) result->output = win::narrow(win::widen(result->output, CP_OEMCP));
    return result;
}

}  // namespace zelk::proc
