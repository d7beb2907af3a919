#pragma once
// The core's folder for what only an administrator may change: the network journal, whose
// records the elevated core acts on at its next start. The user's data folder will not do: any
// program the user runs, elevated or not, can write there.
//
// Windows: %ProgramData%\ZelkVPN, owned by Administrators, with a protected access list that
// lets only Administrators and SYSTEM in. On Linux, the stand-in at fs::machineFolderPath(),
// owned by this process's user and closed to all others.

#include <filesystem>

#include "common/base/result.h"

namespace zelk::config {

// The folder, created (with its protection) when missing. An existing folder that is a link, or
// that someone else owns or may write, is given the protection again where the system allows it
// (Windows: an administrator takes it over), else refused.
Result<std::filesystem::path> protectedDataFolder();

// A file inside the folder may be read only when this passes: not a link, owned by this user
// (Windows: Administrators or SYSTEM), and nobody else may write it. A missing file passes.
Status checkProtectedFile(const std::filesystem::path& file);

}  // namespace zelk::config
