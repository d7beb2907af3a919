#pragma once
// Opening one name relative to an open folder with NtCreateFile, as the Windows halves of the
// folder and the install record do: the handle of the folder is the root of the name, and
// FILE_OPEN_REPARSE_POINT opens a link or junction in the name's place as itself, so it is seen
// and refused instead of followed.

#include <windows.h>
// windows.h first.
#include <winternl.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::update::win {

// "op path: the system's message", with the Win32 error code as the code.
Error winError(const std::string& op, const std::filesystem::path& path, DWORD code);
// The refusal of a link or junction in the place of path (kLinkRefused).
Error linkRefused(const std::filesystem::path& path);

// NtCreateFile of name below root (ObjectAttributes.RootDirectory), synchronous, always with
// FILE_OPEN_REPARSE_POINT. options adds FILE_DIRECTORY_FILE or FILE_NON_DIRECTORY_FILE;
// security, when not null, is the new entry's security descriptor. On failure the Win32 code
// (RtlNtStatusToDosError) is in *error and the result is INVALID_HANDLE_VALUE.
HANDLE openRelative(HANDLE root, std::string_view name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
                    DWORD* error, PSECURITY_DESCRIPTOR security = nullptr);

// The attributes of an open handle (FileAttributeTagInfo); INVALID_FILE_ATTRIBUTES on failure.
DWORD attributesOf(HANDLE h);
inline bool isReparsePoint(DWORD attributes) {
    return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace zelk::update::win
