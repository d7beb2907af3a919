// GetNamedSecurityInfoW(OWNER | DACL) on the path (it follows a final link or junction; the
// callers refuse those first), then GetAce for each entry. Every entry type keeps its rights right
// after its ACE_HEADER; only ACCESS_ALLOWED_ACE and ACCESS_ALLOWED_CALLBACK_ACE keep the holder's
// SID right after them.

#include <windows.h>

#include <aclapi.h>

#include <cstddef>

#include "common/guard/windows/file_access.h"

namespace zelk::guard {

static_assert(kAccessAllowedAceType == ACCESS_ALLOWED_ACE_TYPE);
static_assert(kAccessAllowedCallbackAceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE);
static_assert(kAccessDeniedAceType == ACCESS_DENIED_ACE_TYPE);
static_assert(kAccessDeniedObjectAceType == ACCESS_DENIED_OBJECT_ACE_TYPE);
static_assert(kAccessDeniedCallbackAceType == ACCESS_DENIED_CALLBACK_ACE_TYPE);
static_assert(kAccessDeniedCallbackObjectAceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE);
static_assert(kInheritOnlyAce == INHERIT_ONLY_ACE);
static_assert(offsetof(ACCESS_ALLOWED_CALLBACK_ACE, SidStart) == offsetof(ACCESS_ALLOWED_ACE, SidStart));

namespace {

// LocalFree for what GetNamedSecurityInfoW hands out.
struct LocalMemory {
    HLOCAL p = nullptr;
    ~LocalMemory() {
        if (p != nullptr) LocalFree(p);
    }
};

// GetLastError after a failed call, never ERROR_SUCCESS (which would read as "judged").
DWORD lastError() {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : ERROR_INVALID_ACL;
}

}  // namespace

FileAccess checkFileAccess(const std::filesystem::path& p, const AccessRule& rule, TrustedSid trusted) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory sd;
    const DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
    if (rc != ERROR_SUCCESS) return {rc};
    AccessList list;
    list.ownerTrusted = trusted(owner);
    if (dacl != nullptr) {
        auto& entries = list.entries.emplace();
        for (DWORD k = 0; k < dacl->AceCount; ++k) {
            void* ace = nullptr;
            if (!GetAce(dacl, k, &ace)) return {lastError()};
            const auto* header = static_cast<const ACE_HEADER*>(ace);
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            AccessEntry entry{header->AceType, header->AceFlags, allowed->Mask, std::nullopt};
            if (holderFollowsRights(header->AceType)) entry.holderTrusted = trusted(const_cast<DWORD*>(&allowed->SidStart));
            entries.push_back(entry);
        }
    }
    return {ERROR_SUCCESS, judgeAccessList(list, rule)};
}

}  // namespace zelk::guard
