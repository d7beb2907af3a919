#pragma once
// The folders an update keeps outside the program folder while it runs, and the removal of those
// that ended runs left. The updater works in the system's temporary folder: a folder of its own,
// "zelk-updater", and in it one folder per run, "zelk-update-<n>" (the package and what it
// unpacks to), held by its run (Folder::makeHeldFolder) so no other run or start takes it for the
// remains of one that ended. A run that is killed leaves its folder; every run of the updater and
// every start of the app removes what nobody holds. Nothing else in the temporary folder is looked
// at, and no link is followed.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::update {

inline constexpr std::string_view kWorkFolder = "zelk-updater";
inline constexpr std::string_view kRunFolderPrefix = "zelk-update-";

// "zelk-update-" and decimal digits.
bool isRunFolderName(std::string_view name);

// The updater's own folder in temp: made private (mode 0700) when missing and create is set, an
// empty Folder when missing otherwise; refused when a link stands in its place or (Linux) another
// user owns it or may write to it.
Result<Folder> openWorkFolder(const Folder& temp, bool create);

// Removes the run folders below temp/zelk-updater that no running update holds (and a link of
// such a name, itself), then the updater's folder once it is empty. Gives a line for each folder
// removed and each failure; what stays is tried again next time.
std::vector<std::string> removeOldRunFolders(const std::filesystem::path& temp);

}  // namespace zelk::update
