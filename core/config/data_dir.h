#pragma once
// The data folder the core takes its user's files from: the default (APPDATA\ZelkVPN) or the
// DataDir that app.json names. The folder belongs to the user and any of the user's programs may
// change it, so the elevated core only reads from it, through links never.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace zelk::config {

// DataDir from app.json as the core takes it: value (made absolute) when it lies outside the
// machine folder, runs through no link or junction in any component, and is (or, while missing,
// its nearest existing folder is) owned by the user; else defaultData, after a log line saying
// why. The user is the owner of the default data folder (or of the folder above it while it is
// missing), and this process's user when that is not the superuser: a core that runs as root
// for another user's APPDATA acts for that user.
std::filesystem::path checkedDataDir(const std::string& value, const std::filesystem::path& defaultData,
                                     const std::filesystem::path& machineFolder);

// True when dir is the machine folder or lies inside it, by name or as the same folder under
// another name.
bool liesInMachineFolder(const std::filesystem::path& dir, const std::filesystem::path& machineFolder);

// Where an open of the data folder starts (a root taken as the system finds it) and the path
// below it whose every component is checked: APPDATA and "ZelkVPN" for the default; the drive's
// root and the rest for a DataDir.
std::pair<std::filesystem::path, std::filesystem::path> dataFolderAnchor(const std::filesystem::path& dataDir,
                                                                         const std::filesystem::path& defaultData);

}  // namespace zelk::config
