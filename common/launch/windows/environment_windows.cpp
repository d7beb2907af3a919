// The environments a child starts with on Windows. The system's own is built from what the
// system answers about itself (GetSystemWindowsDirectoryW, GetSystemDirectoryW, the known
// folders, GetSystemInfo), never from this process's variables: an elevated process inherits
// the user's, and HKCU\Environment, which the user writes, may set any of them (PATH,
// PSModulePath, even SystemRoot).
//
// PSModulePath is given, not left out: Windows PowerShell 5.1 puts the user's Documents module
// folder first when the variable is missing, and keeps the value as given when it holds
// $PSHOME's module folder (it only adds the all-users folder before that one, which is there
// already).

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/launch/windows/environment_block.h"

namespace zelk::launch::detail {
namespace {

// Windows's own list of executable extensions.
constexpr wchar_t kPathExt[] = L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

std::wstring windowsFolder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring systemFolder() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// SHGetKnownFolderPath: the system's setting, not the variable of the same name.
std::wstring knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr) out = path;
    CoTaskMemFree(path);
    return out;
}

std::wstring processorArchitecture(WORD arch) {
    switch (arch) {
    case PROCESSOR_ARCHITECTURE_AMD64: return L"AMD64";
    case PROCESSOR_ARCHITECTURE_ARM64: return L"ARM64";
    case PROCESSOR_ARCHITECTURE_INTEL: return L"x86";
    default: return {};
    }
}

std::vector<std::wstring> systemEntries() {
    std::vector<std::wstring> out;
    auto add = [&out](const wchar_t* name, const std::wstring& value) {
        if (!value.empty()) out.push_back(std::wstring(name) + L"=" + value);
    };
    const std::wstring windows = windowsFolder();
    const std::wstring system = systemFolder();
    const std::wstring programData = knownFolder(FOLDERID_ProgramData);
    const std::wstring programFiles = knownFolder(FOLDERID_ProgramFiles);
    add(L"SystemRoot", windows);
    add(L"windir", windows);
    add(L"SystemDrive", windows.size() >= 2 && windows[1] == L':' ? windows.substr(0, 2) : std::wstring());
    add(L"OS", L"Windows_NT");
    add(L"PATHEXT", kPathExt);
    add(L"ProgramData", programData);
    add(L"ALLUSERSPROFILE", programData);
    add(L"ProgramFiles", programFiles);
    add(L"ProgramFiles(x86)", knownFolder(FOLDERID_ProgramFilesX86));
    add(L"ProgramW6432", knownFolder(FOLDERID_ProgramFilesX64));
    add(L"CommonProgramFiles", knownFolder(FOLDERID_ProgramFilesCommon));
    add(L"CommonProgramFiles(x86)", knownFolder(FOLDERID_ProgramFilesCommonX86));
    add(L"CommonProgramW6432", knownFolder(FOLDERID_ProgramFilesCommonX64));
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    add(L"NUMBER_OF_PROCESSORS", std::to_wstring(info.dwNumberOfProcessors));
    add(L"PROCESSOR_ARCHITECTURE", processorArchitecture(info.wProcessorArchitecture));
    if (!windows.empty()) {
        add(L"TEMP", windows + L"\\Temp");
        add(L"TMP", windows + L"\\Temp");
    }
    if (!system.empty()) {
        add(L"ComSpec", system + L"\\cmd.exe");
        add(L"Path", system + L";" + windows + L";" + system + L"\\Wbem;" + system + L"\\WindowsPowerShell\\v1.0\\");
        std::wstring modules = system + L"\\WindowsPowerShell\\v1.0\\Modules";
        if (!programFiles.empty()) modules = programFiles + L"\\WindowsPowerShell\\Modules;" + modules;
        add(L"PSModulePath", modules);
    }
    return out;
}

// This process's value of name; nothing when it is unset.
std::optional<std::wstring> ownValue(const wchar_t* name) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(n);  // n is the size needed, terminator included
    }
}

std::vector<std::wstring> inheritedEntries() {
    std::vector<std::wstring> out;
    if (LPWCH env = GetEnvironmentStringsW()) {
        for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) out.emplace_back(p);
        FreeEnvironmentStringsW(env);
    }
    return out;
}

// The name of an entry; the search starts after the first character, as the per-drive entries
// ("=C:=C:\\Users") have names that begin with "=".
std::wstring nameOf(const std::wstring& entry) { return entry.substr(0, entry.find(L'=', 1)); }

bool sameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

std::vector<std::wstring> environmentEntries(Environment choice) {
    if (choice == Environment::Inherit) return inheritedEntries();
    std::vector<std::wstring> out = systemEntries();
    if (choice == Environment::SystemAndUserFolders) {
        if (const auto appData = ownValue(L"APPDATA")) out.push_back(L"APPDATA=" + *appData);
    }
    return out;
}

std::wstring environmentBlock(std::vector<std::wstring> entries, const std::wstring& extra) {
    if (!extra.empty()) {
        const std::wstring name = nameOf(extra);
        std::erase_if(entries, [&](const std::wstring& e) { return sameName(nameOf(e), name); });
        entries.push_back(extra);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return CompareStringOrdinal(nameOf(a).c_str(), -1, nameOf(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block.push_back(L'\0');
    }
    // An empty block still needs its two terminating NULs.
    if (entries.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

}  // namespace zelk::launch::detail

namespace zelk::launch {

std::vector<std::string> childEnvironment(Environment choice) {
    std::vector<std::string> out;
    for (const auto& e : detail::environmentEntries(choice)) out.push_back(win::narrow(e));
    return out;
}

}  // namespace zelk::launch
