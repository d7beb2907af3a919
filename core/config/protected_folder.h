#pragma once
// The core's folder for what only an administrator may change: the network journal, whose
// records the elevated core acts on at its next start, and, in a folder per user, everything else
// the core and the proxy program write (settings, profiles, the proxy configuration, logs). The
// user's data folder will not do: any program the user runs, elevated or not, can write there.
//
// Windows: %ProgramData%\ZelkVPN, owned by Administrators, with a protected access list that
// lets only Administrators and SYSTEM in. On Linux, the stand-in at fs::machineFolderPath(),
// owned by this process's user and closed to all others.

#include <filesystem>

#include "common/base/result.h"

namespace zelk::config {

// The folder, created (with its protection) when missing. A link or junction in its place (users
// may make folders in ProgramData) is removed, never what it points at, and the folder made anew.
// An existing folder that someone else owns or may write is given the protection again where the
// system allows it (Windows: an administrator takes it over), else refused.
Result<std::filesystem::path> protectedDataFolder();

// The folder of this process's user's files, protectedDataFolder()/users/<user>
// (fs::machineUserFolderPath()), each component made and checked as the folder itself.
Result<std::filesystem::path> protectedUserFolder();

// A file inside the folder may be read only when this passes: not a link, owned by this user
// (Windows: Administrators or SYSTEM), and nobody else may write it. A missing file passes.
Status checkProtectedFile(const std::filesystem::path& file);

}  // namespace zelk::config
