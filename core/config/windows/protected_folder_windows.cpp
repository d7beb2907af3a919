// %ProgramData%\ZelkVPN for the elevated core, and its users\<SID> folders: created with an owner
// of Administrators and a protected access list (SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").
// Trusted are Administrators, SYSTEM and the default owner of this process's token
// (Administrators when the core runs elevated, as it does). ProgramData lets every user create
// folders, so one that exists already may have been made by anyone: a link or junction there is
// removed (the link itself) and the folder made anew; a real folder is taken over
// (SeTakeOwnershipPrivilege and SeRestorePrivilege enabled, owner and list set again) before it is
// trusted, and refused when that fails.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "common/guard/windows/file_access.h"
#include "common/log/log.h"
#include "core/config/protected_folder.h"

namespace zelk::config {
namespace {

constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::string text(const std::filesystem::path& p) { return win::narrow(p.wstring()); }

Error systemError(const std::string& what, DWORD code) {
    return Error(what + ": Windows error " + std::to_string(code), code == ERROR_FILE_NOT_FOUND ? 2 : 0);
}

// LocalFree for what the security functions hand out.
struct LocalMemory {
    HLOCAL p = nullptr;
    ~LocalMemory() {
        if (p != nullptr) LocalFree(p);
    }
};

// The default owner of what this process creates: Administrators for an elevated administrator,
// the user otherwise (a core that is not elevated guards nothing its user's programs could not do
// themselves). Never the user of an elevated token: the same user's programs that are not
// elevated run under that SID too.
const std::vector<unsigned char>& tokenOwner() {
    static const std::vector<unsigned char> owner = [] {
        std::vector<unsigned char> out;
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
        DWORD size = 0;
        GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
        std::vector<unsigned char> buf(size);
        if (size != 0 && GetTokenInformation(token, TokenOwner, buf.data(), size, &size)) {
            const PSID sid = reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
            if (IsValidSid(sid)) {
                const auto* bytes = static_cast<const unsigned char*>(sid);
                out.assign(bytes, bytes + GetLengthSid(sid));
            }
        }
        CloseHandle(token);
        return out;
    }();
    return owner;
}

bool isTrusted(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid)) return true;
    const auto& owner = tokenOwner();
    return !owner.empty() && EqualSid(sid, const_cast<unsigned char*>(owner.data()));
}

// Not a link, owned by Administrators, SYSTEM or this process's owner, and no allowing entry of the
// list lets anyone else write. Inherit-only entries count: one on the folder gives its holder
// rights on the journal and the files made inside it later. An allowing entry whose holder cannot
// be read (object and callback-object entries) counts as anyone's.
Status checkSecurity(const std::filesystem::path& p) {
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return systemError(text(p), GetLastError());
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error(text(p) + " is a link or junction");
    const guard::FileAccess access = guard::checkFileAccess(p, guard::AccessRule{guard::kChangeRights, false}, isTrusted);
    if (access.error != ERROR_SUCCESS) return systemError("read the access list of " + text(p), access.error);
    switch (access.verdict) {
    case guard::AccessVerdict::trusted: return {};
    case guard::AccessVerdict::untrustedOwner:
        return Error(text(p) + " is not owned by Administrators, SYSTEM or this process's owner");
    // No list at all lets everyone in.
    case guard::AccessVerdict::noList: return Error(text(p) + " has no access list");
    case guard::AccessVerdict::untrustedHolder: return Error("others may write " + text(p));
    case guard::AccessVerdict::unknownHolder: return Error(text(p) + " has an access entry that cannot be checked");
    }
    return Error(text(p) + " has an access entry that cannot be checked");
}

void enablePrivilege(HANDLE token, const wchar_t* name) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
        AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
}

// Owner Administrators and the protected list, set on a folder someone else made.
Status takeOver(const std::filesystem::path& dir) {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        enablePrivilege(token, SE_TAKE_OWNERSHIP_NAME);
        enablePrivilege(token, SE_RESTORE_NAME);
        CloseHandle(token);
    }
    LocalMemory sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
        return systemError("build the folder's access list", GetLastError());
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    GetSecurityDescriptorOwner(sd.p, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted);
    std::wstring path = dir.wstring();
    const DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                               PROTECTED_DACL_SECURITY_INFORMATION,
                                           owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return systemError("take over " + text(dir), rc);
    return {};
}

// False once the system was seen to accept the folder's security but not keep it (a file system or
// a Windows layer without access lists): there is nothing to check files against then.
bool g_securityKept = true;

// The access list was set without an error, yet does not read back: the system keeps none.
void securityIgnored(const std::filesystem::path& dir) {
    g_securityKept = false;
    log::line("start: the system keeps no access lists for " + text(dir) +
              "; the network journal there is as safe as the system allows");
}

// A link or junction where the folder belongs is removed as itself: RemoveDirectoryW on a
// directory reparse point (a junction, a directory symlink) and DeleteFileW on a file symlink
// remove the link and leave its target alone; nothing is removed recursively.
Status removeLink(const std::filesystem::path& dir, DWORD attrs) {
    const BOOL removed = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(dir.c_str()) : DeleteFileW(dir.c_str());
    if (!removed) return systemError("remove the link " + text(dir), GetLastError());
    log::line("start: " + text(dir) +
              " was a link or junction; the link was removed, its target left alone, and the "
              "folder made anew");
    return {};
}

// The folder at dir, whose parent is sound: made with the protected list when missing, a link in
// its place removed first; an existing folder someone else made is taken over.
Status ensureFolder(const std::filesystem::path& dir) {
    LocalMemory sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
        return systemError("build the folder's access list", GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.p, FALSE};
    const DWORD before = GetFileAttributesW(dir.c_str());
    if (before != INVALID_FILE_ATTRIBUTES && (before & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (auto st = removeLink(dir, before); !st) return st;
    }
    if (CreateDirectoryW(dir.c_str(), &sa)) {
        if (!checkSecurity(dir)) securityIgnored(dir);
        return {};
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return systemError("create " + text(dir), GetLastError());
    if (checkSecurity(dir)) return {};
    // A junction is never taken over: its target is someone else's folder (one made in the moment
    // since the removal above).
    const DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Error(text(dir) + " is a link or junction");
    }
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error(text(dir) + " is not a folder");
    if (auto st = takeOver(dir); !st) return st;
    if (!checkSecurity(dir)) securityIgnored(dir);
    return {};
}

}  // namespace

Result<std::filesystem::path> protectedDataFolder() {
    auto machine = fs::machineFolderPath();
    if (!machine) return machine.error();
    if (auto st = ensureFolder(*machine); !st) return st.error();
    return *machine;
}

Result<std::filesystem::path> protectedUserFolder() {
    auto machine = protectedDataFolder();
    if (!machine) return machine.error();
    auto name = fs::machineUserFolderName();
    if (!name) return name.error();
    std::filesystem::path dir = *machine;
    for (const std::string& part : {std::string(fs::kMachineUsersFolder), *name}) {
        dir /= fs::pathFromText(part);
        if (auto st = ensureFolder(dir); !st) return st.error();
    }
    return dir;
}

Status checkProtectedFile(const std::filesystem::path& file) {
    const DWORD attrs = GetFileAttributesW(file.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        return systemError(text(file), code);
    }
    if (!g_securityKept) {
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Error(text(file) + " is a link or junction");
        return {};
    }
    return checkSecurity(file);
}

}  // namespace zelk::config
