// Administrator rights on Windows: a probe file in the application folder, membership of the
// administrators group in this process's token, and an elevated copy started through the shell
// with the "runas" verb (the consent prompt).

#include <windows.h>

#include <string>

#include "command_line.h"
#include "common/base/random.h"
#include "common/base/windows/wide_text.h"
#include "platform.h"
#include "windows/win32_api.h"

namespace zelk::updater {
namespace {

Result<std::wstring> ownProgramPath() {
    const std::optional<std::filesystem::path> path = win::executablePath();
    // The lookup's own failure is still the thread's last error.
    if (!path) return Error(win32::errorText(::GetLastError()));
    return path->native();
}

class WindowsElevation final : public Elevation {
public:
    bool needsAdmin(const std::filesystem::path& folder) override {
        uint32_t n = 0;
        if (!randomFill(reinterpret_cast<uint8_t*>(&n), sizeof n)) return false;
        const std::filesystem::path probe = folder / (".zelk-admin-check-" + std::to_string(n));
        // FILE_FLAG_DELETE_ON_CLOSE: the system deletes the probe when its handle closes, also
        // when the process is killed before it does; only a power cut can leave one, which the
        // next run removes.
        const HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_ACCESS_DENIED;
        ::CloseHandle(h);
        return false;
    }

    // A member only with the group enabled in the token: an unelevated administrator is not.
    bool isAdmin() override {
        const auto& w = win32::api();
        if (!w.ConvertStringSidToSidW || !w.CheckTokenMembership || !w.LocalFree) return false;
        PSID sid = nullptr;
        if (!w.ConvertStringSidToSidW(L"S-1-5-32-544", &sid)) return false;
        BOOL member = FALSE;
        const BOOL ok = w.CheckTokenMembership(nullptr, sid, &member);
        w.LocalFree(sid);
        return ok && member;
    }

    Status relaunchAsAdmin(const std::vector<std::string>& args) override {
        auto program = ownProgramPath();
        if (!program) return program.error();
        const std::wstring params = win::widen(windowsCommandLine(elevatedArgs(args)));
        const std::wstring dir = std::filesystem::path(*program).parent_path().wstring();
        const auto& w = win32::api();
        // Not the launcher: only the shell's "runas" verb asks for consent; CreateProcessW cannot elevate.
        if (!w.ShellExecuteW) return Error("ShellExecuteW is not available");
        const HINSTANCE r = w.ShellExecuteW(nullptr, L"runas", program->c_str(), params.c_str(), dir.c_str(), SW_SHOWNORMAL);
        // A result above 32 is success; the copy is not waited for.
        if (reinterpret_cast<INT_PTR>(r) > 32) return {};
        return Error(win32::errorText(::GetLastError()));
    }
};

}  // namespace

std::unique_ptr<Elevation> systemElevation() { return std::make_unique<WindowsElevation>(); }

}  // namespace zelk::updater
