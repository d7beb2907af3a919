#include <windows.h>

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/fs/machine_folder.h"
#include "common/fs/windows/token_user.h"

namespace zelk::fs {

Result<std::filesystem::path> machineFolderPath() {
    // SHGetKnownFolderPath reads the system's own setting; %ProgramData% in the environment is the
    // user's to change.
    PWSTR base = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &base);
    if (FAILED(hr)) {
        if (base != nullptr) CoTaskMemFree(base);
        return Error("the ProgramData folder is not known");
    }
    std::filesystem::path dir = std::filesystem::path(base) / L"ZelkVPN";
    CoTaskMemFree(base);
    return dir;
}

Result<std::string> machineUserFolderName() {
    auto sid = tokenUser();
    if (!sid) return sid.error();
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(sid->data()), &text)) {
        return Error("the process token's user: Windows error " + std::to_string(GetLastError()));
    }
    std::string name = win::narrow(text);
    LocalFree(text);
    return name;
}

}  // namespace zelk::fs
