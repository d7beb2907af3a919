#pragma once
// Whether only the machine's administrators can change a program folder. The package is a zip
// unpacked anywhere, and the desktop program runs elevated from there; "Start on Windows boot"
// even has Windows start it with the highest run level at every logon, without a prompt. In a
// folder that others can change (Downloads, the desktop) any user-level process can replace a
// DLL or a program and have it run as administrator.
//
// What is checked, on Windows: the folder and everything in it are owned by Administrators,
// SYSTEM or TrustedInstaller, and no entry of their access lists lets anyone else change them;
// every folder above it has such an owner and lets nobody else delete or rename what it holds,
// or change its access list (else the program folder could be moved away and another put in its
// place); no junction or link on the way or inside. On Linux, the stand-in: owner root, not
// writable by group or others (a folder above may be, with the sticky bit set, as /tmp is), no
// symbolic link on the way or inside.

#include <cstddef>
#include <filesystem>

#include "common/base/result.h"

namespace zelk::guard {

// A folder holding more than this many files and folders is not checked through (and not taken
// for a program folder): the desktop program's holds a few hundred.
inline constexpr size_t kMaxProgramFolderEntries = 20000;

// Success when only administrators can change folder or put another folder in its place; else
// an error naming the first path found that others can change, and why.
Status checkAdminOnlyFolder(const std::filesystem::path& folder);

}  // namespace zelk::guard
