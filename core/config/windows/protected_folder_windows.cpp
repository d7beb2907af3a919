// %ProgramData%\ZelkVPN for the elevated core, and the folders below it (users\<SID>): made with
// CreateDirectoryW and a SECURITY_ATTRIBUTES that carries the owner Administrators and a protected
// access list (SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"), so nobody else ever holds a right
// on them. Trusted are Administrators, SYSTEM and the default owner of this process's token
// (Administrators when the core runs elevated, as it does). ProgramData lets every user create
// folders, and a handle a user opened on one keeps the rights it was granted even after its owner
// and list are changed: a folder found in the place is never taken over. A link or junction there
// is removed (the link itself); any other folder the core's check does not pass is moved aside
// (MoveFileExW to a new name beside it, which fails while a user holds it open without delete
// sharing) and the folder made anew. What was in it is never read.

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "common/base/windows/wide_text.h"
#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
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

// False once the system was seen to accept the folder's security but not keep it (a file system or
// a Windows layer without access lists): there is nothing to check files against then.
bool g_securityKept = true;

// The access list was set without an error, yet does not read back: the system keeps none.
void securityIgnored(const std::filesystem::path& dir) {
    g_securityKept = false;
    log::line("start: the system keeps no access lists for " + text(dir) +
              "; the network journal there is as safe as the system allows");
}

// Whether a folder made in parent with sa reads its security back (a file system or a Windows layer
// without access lists does not): a probe folder is made beside, checked and removed. Asked once.
bool keepsSecurity(const std::filesystem::path& parent, SECURITY_ATTRIBUTES& sa) {
    static const bool kept = [&] {
        uint8_t rnd[4];
        if (!randomFill(rnd, sizeof rnd)) return true;
        std::wstring name = L"ZelkVPN.probe-";
        for (uint8_t b : rnd) name += {L"0123456789abcdef"[b >> 4], L"0123456789abcdef"[b & 0xF]};
        const std::filesystem::path probe = parent / name;
        if (!CreateDirectoryW(probe.c_str(), &sa)) return true;
        const bool ok = static_cast<bool>(checkSecurity(probe));
        RemoveDirectoryW(probe.c_str());
        return ok;
    }();
    if (!kept && g_securityKept) securityIgnored(parent);
    return kept;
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

// How often a folder that someone keeps putting back is moved aside before the core gives up.
constexpr int kMakeAttempts = 3;

// Renames what lies at dir (a folder, or a file) to a new name beside it, never over anything.
// The rename needs DELETE on it or FILE_DELETE_CHILD on ProgramData (administrators have both);
// it fails with ERROR_SHARING_VIOLATION while anyone holds it open without FILE_SHARE_DELETE.
Result<std::filesystem::path> moveAside(const std::filesystem::path& dir) {
    uint8_t rnd[4];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::wstring name = dir.filename().wstring() + L".aside-";
    for (uint8_t b : rnd) name += {L"0123456789abcdef"[b >> 4], L"0123456789abcdef"[b & 0xF]};
    const std::filesystem::path aside = dir.parent_path() / name;
    if (!MoveFileExW(dir.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return systemError("move " + text(dir) + " aside", GetLastError());
    }
    return aside;
}

// The folder at dir, whose parent is sound, made by this process with its list given at
// creation. A link in its place is removed first; anything else the check refuses is moved aside
// and the folder made anew; refused when it cannot be moved.
Status ensureFolder(const std::filesystem::path& dir) {
    LocalMemory sd;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1,
                                                              reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p), nullptr)) {
        return systemError("build the folder's access list", GetLastError());
    }
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.p, FALSE};
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        if (CreateDirectoryW(dir.c_str(), &sa)) {
            if (!checkSecurity(dir)) securityIgnored(dir);
            return {};
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return systemError("create " + text(dir), GetLastError());
        const DWORD attrs = GetFileAttributesW(dir.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile: made on the next round
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            if (auto st = removeLink(dir, attrs); !st) return st;
            continue;
        }
        const Status ours = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? checkSecurity(dir)
                                                                    : Status(Error(text(dir) + " is not a folder"));
        if (ours) return {};
        // A system that keeps no lists has nothing to tell the core's folder from another by.
        if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && !keepsSecurity(dir.parent_path(), sa)) return {};
        auto aside = moveAside(dir);
        if (!aside) {
            return Error(ours.error().message() + ": the core did not make it, and it cannot be moved aside (" +
                         aside.error().message() + ")");
        }
        log::line("start: " + ours.error().message() + ": the core did not make it; it was moved aside to " + text(*aside) +
                  ", nothing in it is used, and the folder made anew");
    }
    return Error(text(dir) + " keeps being put back by someone else");
}

}  // namespace

Result<std::filesystem::path> protectedDataFolder() {
    auto machine = fs::machineFolderPath();
    if (!machine) return machine.error();
    if (auto st = ensureFolder(*machine); !st) return st.error();
    return *machine;
}

Result<std::filesystem::path> protectedSubFolder(const std::filesystem::path& rel) {
    if (rel.has_root_path()) return Error(text(rel) + " is not a relative path");
    auto machine = protectedDataFolder();
    if (!machine) return machine.error();
    std::filesystem::path dir = *machine;
    for (const auto& part : rel) {
        const std::string name = fs::pathText(part);
        if (name.empty()) continue;
        if (!fs::isPlainName(name)) return Error("\"" + name + "\" is not a plain folder name");
        dir /= part;
        if (auto st = ensureFolder(dir); !st) return st.error();
    }
    return dir;
}

Result<std::filesystem::path> runFolderParent() { return fs::systemTempFolder(); }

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
