// The owner and the access list of each path (GetNamedSecurityInfoW), the folder's contents by
// FindFirstFileExW. Administrators, SYSTEM and TrustedInstaller are the ones trusted: Program
// Files and what an administrator unpacks there belong to them. An entry that only passes its
// rights on to what is created later (INHERIT_ONLY_ACE, as Program Files' CREATOR OWNER entry)
// gives nobody a right to the path itself; a deny entry takes rights away.

#include <windows.h>

#include <sddl.h>

#include <string>
#include <system_error>

#include "common/base/windows/wide_text.h"
#include "common/guard/program_folder.h"
#include "common/guard/windows/file_access.h"

namespace zelk::guard {
namespace {

// The rights on a folder above the program folder that let its holder move the program folder
// (or a folder on the way) aside, or give themselves such a right. Adding new files there is
// harmless.
constexpr DWORD kReplaceRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// NT SERVICE\TrustedInstaller, the owner of Windows's own files.
constexpr wchar_t kTrustedInstallerSid[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::string text(const std::filesystem::path& p) { return win::narrow(p.wstring()); }

Error systemError(const std::string& what, DWORD code) {
    return Error(what + ": " + std::system_category().message(static_cast<int>(code)));
}

// Made once and kept for the life of the process.
PSID trustedInstallerSid() {
    static const PSID sid = [] {
        PSID made = nullptr;
        return ConvertStringSidToSidW(kTrustedInstallerSid, &made) ? made : nullptr;
    }();
    return sid;
}

bool isTrusted(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
    return trustedInstallerSid() != nullptr && EqualSid(sid, trustedInstallerSid());
}

// The owner is trusted and no allowing entry gives anyone else one of rights; inherit-only entries
// give no right on the path itself and are passed over.
Status checkSecurity(const std::filesystem::path& p, DWORD rights) {
    const FileAccess access = checkFileAccess(p, AccessRule{rights, true}, isTrusted);
    if (access.error != ERROR_SUCCESS) return systemError("read the access list of " + text(p), access.error);
    switch (access.verdict) {
    case AccessVerdict::trusted: return {};
    case AccessVerdict::untrustedOwner:
        return Error(text(p) + " is not owned by Administrators, SYSTEM or TrustedInstaller");
    case AccessVerdict::noList: return Error(text(p) + " has no access list: everyone may change it");
    case AccessVerdict::untrustedHolder: return Error(text(p) + " can be changed by others (its access list)");
    // An allowing entry of another layout (object entries, which files do not use): its holder
    // cannot be told, so its rights count as anyone's.
    case AccessVerdict::unknownHolder: return Error(text(p) + " has an access entry that cannot be checked");
    }
    return Error(text(p) + " has an access entry that cannot be checked");
}

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

Status checkAbove(const std::filesystem::path& p) {
    const DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemError(text(p), GetLastError());
    if (isLink(attributes)) return Error(text(p) + " is a junction or link");
    return checkSecurity(p, kReplaceRights);
}

// Everything under dir, depth first; counts what it has seen in seen.
Status checkContents(const std::filesystem::path& dir, size_t& seen) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = (dir / L"*").wstring();
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND) return {};
        return systemError("read " + text(dir), err);
    }
    Status result;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::filesystem::path p = dir / name;
        if (++seen > kMaxProgramFolderEntries) {
            result = Error(text(dir) + " holds too many files to check");
            break;
        }
        if (isLink(found.dwFileAttributes)) {
            result = Error(text(p) + " is a junction or link");
            break;
        }
        if (result = checkSecurity(p, kChangeRights); !result) break;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (result = checkContents(p, seen); !result) break;
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return result;
}

}  // namespace

Status checkAdminOnlyFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return Error(text(folder) + ": " + ec.message());
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "a\b\" names b
    for (std::filesystem::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
        if (auto s = checkAbove(p); !s) return s;
        if (p == p.root_path()) break;
    }
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemError(text(dir), GetLastError());
    if (isLink(attributes)) return Error(text(dir) + " is a junction or link");
    if (auto s = checkSecurity(dir, kChangeRights); !s) return s;
    size_t seen = 0;
    return checkContents(dir, seen);
}

}  // namespace zelk::guard
