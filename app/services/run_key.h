#pragma once
// The value "ZelkVPN" in the current user's Run key
// (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run) through which earlier
// versions started the app at log-on. Windows does not start a program that asks for
// administrator rights from there, so autostart is a logon task now (logon_task.h) and the
// value is only removed. The registry sits behind a seam with Win32's calls and result codes:
// advapi32 on Windows, an INI file on Linux. No Qt here, so the Windows half builds and
// runs alone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zelk::app::autostart {

// Win32 results and constants the operations use.
inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kKeyQueryValue = 1;  // KEY_QUERY_VALUE
inline constexpr uint32_t kKeySetValue = 2;    // KEY_SET_VALUE
inline constexpr uint32_t kRegSz = 1;          // REG_SZ

inline constexpr char16_t kValueName[] = u"ZelkVPN";

using KeyHandle = std::uintptr_t;

// The five registry functions, as the Run key's operations use them.
class RunKeyApi {
public:
    virtual ~RunKeyApi() = default;
    // Loads the registry library and binds the five functions; false (with why) on failure.
    // The bindings are made once: a second call fails.
    virtual bool initialize(std::string& error) = 0;
    // RegOpenKeyExW(HKEY_CURRENT_USER, "Software\Microsoft\Windows\CurrentVersion\Run", 0,
    // access, &key).
    virtual int32_t openRunKey(uint32_t access, KeyHandle& key) = 0;
    // RegSetValueExW(key, name, 0, type, data, size).
    virtual int32_t setValue(KeyHandle key, const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data) = 0;
    // RegDeleteValueW(key, name).
    virtual int32_t deleteValue(KeyHandle key, const std::u16string& name) = 0;
    // RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size) with size 0 going in:
    // whether the value exists, whatever its type and data.
    virtual int32_t queryValue(KeyHandle key, const std::u16string& name) = 0;
    // RegCloseKey(key).
    virtual int32_t closeKey(KeyHandle key) = 0;
};

// Windows: the registry through advapi32.dll from System32. Here: the INI file of
// makeIniRunKeyApi at $XDG_CONFIG_HOME/zelkvpn/run-key.ini (else ~/.config/zelkvpn/run-key.ini).
std::unique_ptr<RunKeyApi> makeSystemRunKeyApi();

#ifndef _WIN32
// The stand-in registry: section [Run] holds one line per value, "name=type:hex of the data";
// section [Access] may say "Deny=write" (opening for KEY_SET_VALUE answers access denied, as for
// a user without the right to change the key) or "Deny=all".
std::unique_ptr<RunKeyApi> makeIniRunKeyApi(std::filesystem::path file);
#endif

// The command the Run key holds: the program's full path in double quotes, so Windows does not
// split a path with blanks and run "C:\Program.exe".
std::u16string runCommand(const std::u16string& executablePath);
// REG_SZ data: the text as UTF-16LE with its terminating NUL.
std::vector<uint8_t> regSzData(const std::u16string& text);

// Writes the value with the program's command, as earlier versions did; true when
// RegSetValueExW succeeded.
bool writeRunValue(RunKeyApi& api, const std::u16string& executablePath);
// Deletes the value; true when it is gone (deleted, or it was not there).
bool removeRunValue(RunKeyApi& api);
// True when the value exists, whatever its type and data.
bool hasRunValue(RunKeyApi& api);

}  // namespace zelk::app::autostart
