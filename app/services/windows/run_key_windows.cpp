// The Run key through advapi32.dll, loaded at first use from System32 only (never found through
// the search path of an elevated process) and bound once for the life of the process.

#include <windows.h>

#include <string>
#include <system_error>

#include "app/services/run_key.h"

namespace zelk::app::autostart {
namespace {

const wchar_t kRunSubKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

using RegOpenKeyExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegSetValueExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
using RegDeleteValueWFn = LONG(WINAPI*)(HKEY, LPCWSTR);
using RegCloseKeyFn = LONG(WINAPI*)(HKEY);
using RegQueryValueExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);

std::string describe(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

HKEY toHkey(KeyHandle key) { return reinterpret_cast<HKEY>(key); }
const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class Advapi32RunKey final : public RunKeyApi {
public:
    bool initialize(std::string& error) override {
        if (_advapi32) {
            error = "advapi32.dll is bound already";
            return false;
        }
        _advapi32 = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!_advapi32) {
            error = "LoadLibraryExW advapi32.dll: " + describe(GetLastError());
            return false;
        }
        return bind(_regOpenKeyEx, "RegOpenKeyExW", error) && bind(_regSetValueEx, "RegSetValueExW", error) &&
               bind(_regDeleteValue, "RegDeleteValueW", error) && bind(_regCloseKey, "RegCloseKey", error) &&
               bind(_regQueryValueEx, "RegQueryValueExW", error);
    }

    int32_t openRunKey(uint32_t access, KeyHandle& key) override {
        HKEY opened = nullptr;
        const LONG rc = _regOpenKeyEx(HKEY_CURRENT_USER, kRunSubKey, 0, access, &opened);
        key = reinterpret_cast<KeyHandle>(opened);
        return rc;
    }

    int32_t setValue(KeyHandle key, const std::u16string& name, uint32_t type, const std::vector<uint8_t>& data) override {
        return _regSetValueEx(toHkey(key), wide(name), 0, type, data.data(), static_cast<DWORD>(data.size()));
    }

    int32_t deleteValue(KeyHandle key, const std::u16string& name) override {
        return _regDeleteValue(toHkey(key), wide(name));
    }

    int32_t queryValue(KeyHandle key, const std::u16string& name) override {
        DWORD size = 0;
        return _regQueryValueEx(toHkey(key), wide(name), nullptr, nullptr, nullptr, &size);
    }

    int32_t closeKey(KeyHandle key) override { return _regCloseKey(toHkey(key)); }

private:
    // Each function is bound at most once; binding a bound one is refused.
    template <class Fn>
    bool bind(Fn& field, const char* name, std::string& error) {
        if (field) {
            error = std::string(name) + " is bound already";
            return false;
        }
        field = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(_advapi32, name)));
        if (!field) {
            error = std::string("GetProcAddress ") + name + ": " + describe(GetLastError());
            return false;
        }
        return true;
    }

    HMODULE _advapi32 = nullptr;  // kept loaded for the life of the process
    RegOpenKeyExWFn _regOpenKeyEx = nullptr;
    RegSetValueExWFn _regSetValueEx = nullptr;
    RegDeleteValueWFn _regDeleteValue = nullptr;
    RegCloseKeyFn _regCloseKey = nullptr;
    RegQueryValueExWFn _regQueryValueEx = nullptr;
};

}  // namespace

std::unique_ptr<RunKeyApi> makeSystemRunKeyApi() { return std::make_unique<Advapi32RunKey>(); }

}  // namespace zelk::app::autostart
