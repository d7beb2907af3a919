// Whether the file system keeps the access list a folder was made with: the owner read back
// (GetNamedSecurityInfoW) is the Administrators group the folder was made with. A file system
// without access lists (FAT, or wine on a Linux folder without extended attributes) answers with
// an owner of its own making.

#include <windows.h>

#include <aclapi.h>

#include "app/services/update_service_copy.h"

namespace zelk::app {

bool keepsAccessLists(const std::filesystem::path& madeForAdministrators) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(madeForAdministrators.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return true;
    const bool kept = owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
    LocalFree(sd);
    return kept;
}

}  // namespace zelk::app
