#pragma once
// The folders of the user an elevated program runs for (APPDATA\ZelkVPN, a DataDir app.json
// names): whatever names them (an environment variable, a shell-folder setting, app.json) is the
// user's to change, so a name is taken only for a folder that is the user's own. Such a folder is
// reached from the file system's root through no symbolic link, junction or other reparse point,
// and is owned by fs::runningUser(); one that is not is neither read nor written, and nothing is
// made in it. A link to a folder of the administrators' (or a name of one, or of another user's
// folder) so leads the elevated program nowhere.

#include <filesystem>

#include "common/base/result.h"
#include "common/fs/folder.h"

namespace zelk::guard {

// Error code of a folder that is there but not the running user's.
inline constexpr int kNotTheUsers = 13;

// The folder dir (made absolute), opened from the root one component at a time (fs::Folder: no
// link on the way) and owned by the running user. fs::kNotFound when it is missing, fs::kNotPlain
// when a link is on the way, kNotTheUsers when it belongs to someone else. With create, missing
// folders are made for the user (fs::Folder::subForUser), each only inside a folder the user owns.
Result<fs::Folder> openUserFolder(const std::filesystem::path& dir, bool create = false);

}  // namespace zelk::guard
