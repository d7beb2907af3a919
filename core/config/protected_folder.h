#pragma once
// The core's folder for what only an administrator may change: the network journal, whose
// records the elevated core acts on at its next start, and, in a folder per user, everything else
// the core and the proxy program write (settings, profiles, the proxy configuration, logs). The
// user's data folder will not do: any program the user runs, elevated or not, can write there.
//
// Windows: %ProgramData%\ZelkVPN, owned by Administrators, with a protected access list that
// lets only Administrators and SYSTEM in, given at creation. On Linux, the stand-in at
// fs::machineFolderPath(), owned by this process's user and closed to all others, below folders
// that only root (or this user) can change.
//
// The folder, and every folder below it these functions hand out, is one this process made: users
// may create folders in ProgramData, and one made by someone else may be held open by them, with
// the rights they had, long after its owner and list were changed. So a link in its place is
// removed (never what it points at), and anything else that is not plainly the core's (another
// owner, a list that lets others write) is moved aside unread and the folder made anew. When that
// cannot be done (Windows: a user holds it open), there is no folder: the caller falls back and
// says so.

#include <filesystem>

#include "common/base/result.h"

namespace zelk::config {

// The machine folder, created (with its protection) when missing.
Result<std::filesystem::path> protectedDataFolder();

// A folder below the machine folder (rel: plain folder names, e.g. "users/S-1-5-21-..."), each
// component made as the machine folder itself is. For anything an elevated program keeps there.
Result<std::filesystem::path> protectedSubFolder(const std::filesystem::path& rel);

// The folder of this process's user's files, protectedSubFolder("users/<user>")
// (fs::machineUserFolderPath()).
Result<std::filesystem::path> protectedUserFolder();

// The folder in which a run without the machine folder makes its private one: a folder no other
// user can rename or replace anything in. Windows: %SystemRoot%\Temp (fs::systemTempFolder()).
// Linux: the temporary folder when it and every folder above it pass the machine folder's rule for
// the folders above it, else /tmp under the same rule.
Result<std::filesystem::path> runFolderParent();

// A file inside the folder may be read only when this passes: not a link, owned by this user
// (Windows: Administrators or SYSTEM), and nobody else may write it. A missing file passes.
Status checkProtectedFile(const std::filesystem::path& file);

}  // namespace zelk::config
