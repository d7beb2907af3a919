#pragma once
// The data folder the core takes its user's files from: the default (APPDATA\ZelkVPN) or the
// DataDir that app.json names. The folder belongs to the user and any of the user's programs may
// change it, as may whatever names it (APPDATA, the shell's folder settings, app.json): the
// elevated core takes it only when it is the user's own and reached through no link, and then only
// reads from it (and removes names), through links never.

#include <filesystem>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/fs/folder.h"

namespace zelk::config {

// DataDir from app.json as the core takes it: value (made absolute) when it lies outside the
// machine folder, runs through no link or junction in any component from the root, and is (or,
// while missing, its nearest existing folder is) owned by the user the core runs for
// (fs::runningUser(); guard::openUserFolder); else defaultData, after a log line saying why.
std::filesystem::path checkedDataDir(const std::string& value, const std::filesystem::path& defaultData,
                                     const std::filesystem::path& machineFolder);

// True when dir is the machine folder or lies inside it, by name or as the same folder under
// another name.
bool liesInMachineFolder(const std::filesystem::path& dir, const std::filesystem::path& machineFolder);

// The data folder (the default one or a DataDir), opened as guard::openUserFolder opens it: the
// user's own, no link on the way. fs::kNotFound when it is missing.
Result<fs::Folder> openDataFolder(const std::filesystem::path& dataDir);

}  // namespace zelk::config
