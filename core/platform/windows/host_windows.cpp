// ws2tcpip.h first: netioapi.h declares MIB_IF_ROW2 only after the IPv6 definitions.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <mutex>
#include <system_error>

#include "common/base/windows/wide_text.h"
#include "common/proc/windows/windows_command_runner.h"
#include "core/platform/host.h"

namespace zelk::platform {
namespace {

using GetIfEntry2Fn = DWORD(WINAPI*)(PMIB_IF_ROW2);

// GetIfEntry2 of iphlpapi.dll, loaded from System32 at the first call.
class IpHelperCounters final : public InterfaceCounters {
public:
    // The load runs once under std::call_once. A failure leaves fn_ null with loadError_ set, so
    // every later call returns that same error without trying the load again.
    // LOAD_LIBRARY_SEARCH_SYSTEM32 looks only in System32.
    Result<IfRow> row(uint32_t index) override {
        std::call_once(once_, [this] {
            HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (lib == nullptr) {
                loadError_ = "load iphlpapi.dll: " + std::system_category().message(static_cast<int>(GetLastError()));
                return;
            }
            fn_ = reinterpret_cast<GetIfEntry2Fn>(reinterpret_cast<void*>(GetProcAddress(lib, "GetIfEntry2")));
            if (fn_ == nullptr) loadError_ = "GetIfEntry2 not found in iphlpapi.dll";
        });
        if (fn_ == nullptr) return Error(loadError_);
        // The zeroed row has a zero InterfaceLuid, so GetIfEntry2 looks the interface up by
        // InterfaceIndex.
        MIB_IF_ROW2 r{};
        r.InterfaceIndex = index;
        const DWORD rc = fn_(&r);
        // The Win32 code is returned both as its system message and as the error's code.
        if (rc != NO_ERROR) return Error(std::system_category().message(static_cast<int>(rc)), static_cast<int>(rc));
        // Alias is a wide string, and it is narrowed for IfRow.
        return IfRow{win::narrow(r.Alias), r.InOctets, r.OutOctets};
    }

private:
    std::once_flag once_;
    GetIfEntry2Fn fn_ = nullptr;
    std::string loadError_;
};

}  // namespace

Result<HostServices> openHostServices(const std::filesystem::path&) {
    // Each call gives new, unshared instances of the runner and the counters.
    return HostServices{std::make_shared<proc::WindowsCommandRunner>(), std::make_shared<IpHelperCounters>()};
}

}  // namespace zelk::platform
