#pragma once
// The copy of the updater that the app starts, and what earlier copies left. The updater runs
// elevated from a copy (the program folder's own file is replaced by the update it installs), so
// the copy lies where only the administrators can change it or put another in its place: a folder
// of its own in the machine folder, made with its access list as it is created, checked with every
// folder above it (guard::checkAdminOnlyFolder) once the copy is in it. Neither is ever reached
// through a link. The folder and the copy stay open until the copy has been started: Windows then
// lets nobody rename or replace the folder, nor write, rename or delete the copy (it is open with
// read sharing alone, which the system's own opening of a program to start it allows).
// Linux, the stand-in: the folder 0700, root standing for the administrators. A system that keeps
// no access lists at all gets the copy with the link checks alone, and a warning.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::app {

// The copies' folders in the machine folder: the prefix and 16 hexadecimal digits.
inline constexpr std::string_view kUpdaterCopyFolderPrefix = "zelk-updater-";

class UpdaterCopy {
public:
    // A new folder of its own in machineFolder (which must be sound: the core makes it with its
    // protection), holding a copy of the file updater named fileName, both held open. Fails, and
    // leaves nothing behind, when any of it cannot be made or others could change it.
    static Result<UpdaterCopy> make(const std::filesystem::path& machineFolder, const std::filesystem::path& updater,
                                    const std::string& fileName);

    const std::filesystem::path& path() const { return path_; }

private:
    UpdaterCopy(update::Folder folder, update::File file, std::filesystem::path path)
        : folder_(std::move(folder)), file_(std::move(file)), path_(std::move(path)) {}

    update::Folder folder_;
    update::File file_;
    std::filesystem::path path_;
};

// Whether the file system kept the access list of a folder just made by makeAdminFolder. Where it
// keeps none (Windows: FAT, or wine on a folder without extended attributes) no folder can be
// closed to other users; the copy is then made as safe as the system allows, as the core keeps
// its journal there. Always true on Linux.
bool keepsAccessLists(const std::filesystem::path& madeForAdministrators);

// True for a name of a copy's folder.
bool isUpdaterCopyFolderName(std::string_view name);

// Removes the copies' folders of earlier hand-overs from the machine folder: each that no process
// holds and whose files can go (on Windows a copy still running stays, for the next time), and a
// link of such a name itself. Gives a line for each folder removed and each failure; a missing
// machine folder has nothing to remove.
std::vector<std::string> removeOldUpdaterCopies(const std::filesystem::path& machineFolder);

}  // namespace zelk::app
