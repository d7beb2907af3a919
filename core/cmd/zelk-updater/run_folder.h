#pragma once
// This run's working folder in the system's temporary folder (common/update/run_folders.h):
// "zelk-updater/zelk-update-<n>", held by the run while it lives and removed at its end.

#include <filesystem>
#include <string>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::updater {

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

}  // namespace zelk::updater
