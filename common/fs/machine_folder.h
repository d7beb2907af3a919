#pragma once
// Where the product keeps what only an administrator may change, as one answer for every program
// of the product: the core keeps the network journal there and, per Windows user, its settings,
// profiles, logs and the proxy program's configuration; the elevated desktop program reads from it
// what the core recorded. Nothing here creates or checks the folder (the core does, with its
// protection): these are the paths alone.
//
// Windows: %ProgramData%\ZelkVPN (the known folder, not the environment variable a user sets).
// Linux, the stand-in: PROGRAMDATA's ZelkVPN when that variable is set (as APPDATA stands in for
// the per-user folder), else programdata/ZelkVPN beside the folder APPDATA names, else
// /var/lib/zelkvpn for root and ~/.local/state/zelkvpn otherwise.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::fs {

// The sub-folder of the machine folder that holds one user's files of the core.
inline constexpr std::string_view kMachineUsersFolder = "users";

Result<std::filesystem::path> machineFolderPath();

// The name of this process's user's folder under machineFolderPath()/users: the user's SID
// ("S-1-5-21-...") on Windows, taken from the process token, so an elevated and a plain process of
// one user get the same folder; the effective uid in decimal on Linux.
Result<std::string> machineUserFolderName();

// machineFolderPath()/users/machineUserFolderName().
Result<std::filesystem::path> machineUserFolderPath();

}  // namespace zelk::fs
