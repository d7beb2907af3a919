#include <windows.h>

#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/fs/machine_folder.h"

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
    // TokenUser is the signed-in user for both halves of a split administrator token.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return Error("open the process token: Windows error " + std::to_string(GetLastError()));
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    const BOOL ok = size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    const DWORD err = GetLastError();
    CloseHandle(token);
    if (!ok) return Error("read the process token's user: Windows error " + std::to_string(err));
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        return Error("the process token's user: Windows error " + std::to_string(GetLastError()));
    }
    std::string name = win::narrow(text);
    LocalFree(text);
    return name;
}

}  // namespace zelk::fs
