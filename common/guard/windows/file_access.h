#pragma once
// Windows only: a file's or folder's owner and DACL as the system keeps them
// (GetNamedSecurityInfoW), judged by judgeAccessList. Each caller brings the SIDs it trusts and
// the rights that count, and words the verdict itself.

#include <windows.h>

#include <filesystem>

#include "common/guard/access_list.h"

namespace zelk::guard {

// Every right that lets its holder change a file or folder, or what a folder holds.
inline constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                       FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Whether sid (possibly null or malformed) is one the caller trusts.
using TrustedSid = bool (*)(PSID sid);

struct FileAccess {
    // Why the owner and list could not be read (GetNamedSecurityInfoW, GetAce); ERROR_SUCCESS when
    // they were, and verdict holds the judgement.
    DWORD error = ERROR_SUCCESS;
    AccessVerdict verdict = AccessVerdict::untrustedOwner;
};

FileAccess checkFileAccess(const std::filesystem::path& p, const AccessRule& rule, TrustedSid trusted);

}  // namespace zelk::guard
