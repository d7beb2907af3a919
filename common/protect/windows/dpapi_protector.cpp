// The data-protection API for the current user. Crypt32.dll and Kernel32.dll are loaded from
// System32 only; CryptProtectData, CryptUnprotectData and LocalFree are looked up once.

#include <windows.h>
#include <dpapi.h>

#include <system_error>

#include "common/protect/data_protector.h"

namespace zelk {
namespace {

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

Error lastError(const char* call) {
    return Error(std::string(call) + ": " + std::system_category().message(static_cast<int>(GetLastError())));
}

// A blob over the caller's bytes: count 0 and no pointer for empty data.
DATA_BLOB toBlob(std::string_view data) {
    DATA_BLOB b{};
    if (!data.empty()) {
        b.cbData = static_cast<DWORD>(data.size());
        b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(data.data()));
    }
    return b;
}

std::string blobBytes(const DATA_BLOB& b) {
    if (b.cbData == 0 || b.pbData == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

class DpapiProtector final : public DataProtector {
public:
    DpapiProtector(ProtectFn p, UnprotectFn u, LocalFreeFn f) : protect_(p), unprotect_(u), localFree_(f) {}

    Result<std::string> protect(std::string_view data) override {
        DATA_BLOB in = toBlob(data);
        DATA_BLOB out{};
        if (!protect_(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return lastError("CryptProtectData");
        std::string copy = blobBytes(out);
        if (out.pbData) localFree_(out.pbData);
        return copy;
    }

    Result<std::string> unprotect(std::string_view blob) override {
        DATA_BLOB in = toBlob(blob);
        DATA_BLOB out{};
        if (!unprotect_(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return lastError("CryptUnprotectData");
        std::string copy = blobBytes(out);
        if (out.pbData) {
            SecureZeroMemory(out.pbData, out.cbData);
            localFree_(out.pbData);
        }
        return copy;
    }

private:
    ProtectFn protect_;
    UnprotectFn unprotect_;
    LocalFreeFn localFree_;
};

}  // namespace

Result<std::unique_ptr<DataProtector>> makeUserDataProtector() {
    HMODULE crypt32 = LoadLibraryExW(L"Crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!crypt32) return Error("failed to load Crypt32.dll");
    HMODULE kernel32 = LoadLibraryExW(L"Kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!kernel32) return Error("failed to load Kernel32.dll");
    auto p = reinterpret_cast<ProtectFn>(reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptProtectData")));
    auto u = reinterpret_cast<UnprotectFn>(reinterpret_cast<void*>(GetProcAddress(crypt32, "CryptUnprotectData")));
    auto f = reinterpret_cast<LocalFreeFn>(reinterpret_cast<void*>(GetProcAddress(kernel32, "LocalFree")));
    if (!p || !u) return Error("failed to load Crypt32.dll");
    if (!f) return Error("failed to load Kernel32.dll");
    return std::unique_ptr<DataProtector>(std::make_unique<DpapiProtector>(p, u, f));
}

}  // namespace zelk
