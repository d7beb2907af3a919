// The Run key's Windows half against a real registry (wine's, in CI): enable, query, disable,
// query, disable again, printing one line per step for run_key_wine.py to compare. Also reads
// the written value back to show its exact type and data.

#include <windows.h>

#include <cstdio>
#include <string>

#include "app/services/run_key.h"

namespace {

using namespace zelk::app::autostart;

std::string narrow(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The value as the registry holds it: "type=<n> size=<bytes> data=<text>", or "absent".
std::string storedValue() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return "no key";
    }
    DWORD type = 0;
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    const LONG rc = RegQueryValueExW(key, L"ZelkVPN", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return "absent";
    return "type=" + std::to_string(type) + " size=" + std::to_string(size) + " data=" + narrow(data);
}

void step(const char* name, bool result) { std::printf("%s: %s\n", name, result ? "true" : "false"); }

}  // namespace

int main() {
    auto api = makeSystemRunKeyApi();
    std::string error;
    if (!api->initialize(error)) {
        std::printf("initialize: false (%s)\n", error.c_str());
        return 1;
    }
    std::printf("initialize: true\n");
    std::printf("initialize again: %s\n", api->initialize(error) ? "true" : "false");

    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::u16string path(reinterpret_cast<const char16_t*>(self));
    std::printf("program: %s\n", narrow(self).c_str());

    step("enable", enableAutostart(*api, path));
    std::printf("value: %s\n", storedValue().c_str());
    step("query", isAutostartEnabled(*api));
    step("disable", disableAutostart(*api));
    std::printf("value: %s\n", storedValue().c_str());
    step("query", isAutostartEnabled(*api));
    step("disable again", disableAutostart(*api));
    std::fflush(stdout);
    return 0;
}
