#pragma once
// The updater's working folders in the system's temporary folder: a folder of its own,
// "zelk-updater", and in it one folder per run, "zelk-update-<n>" (the package and what it
// unpacks to), held by its run so no other run takes it for the remains of one that ended. A run
// that is killed leaves its folder; the next run removes every such folder nobody holds before it
// makes its own. Nothing else in the temporary folder is looked at, and no link is followed.

#include <filesystem>
#include <string>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::updater {

inline constexpr std::string_view kWorkFolder = "zelk-updater";
inline constexpr std::string_view kRunFolderPrefix = "zelk-update-";

class RunFolder {
public:
    // This run's folder, below temp (the system's temporary folder), made private (mode 0700;
    // on Windows SYSTEM, the Administrators and the owner).
    static Result<RunFolder> create(const std::filesystem::path& temp);

    const update::Folder& folder() const { return run_; }
    const std::filesystem::path& path() const { return run_.path(); }
    // Removes the run's folder with everything in it, then the updater's folder if it is empty.
    void remove();

private:
    RunFolder(update::Folder temp, update::Folder work, update::Folder run, std::string name)
        : temp_(std::move(temp)), work_(std::move(work)), run_(std::move(run)), name_(std::move(name)) {}

    update::Folder temp_;
    update::Folder work_;
    update::Folder run_;
    std::string name_;
};

// Removes the folders of earlier runs that no running update holds (and a link of such a name,
// itself). Failures are logged; what stays is tried again by the next run.
void removeOldRunFolders(const std::filesystem::path& temp);

}  // namespace zelk::updater
