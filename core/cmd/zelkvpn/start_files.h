#pragma once
// What the core's start does with files before it serves: the folder of its own files (the
// user's folder in the machine folder, which only administrators can change), the settings and
// profiles it moves there from the data folder once, and what earlier versions and ended runs
// left behind. The data folder is the user's: it is only read, and names removed, through
// fs::Folder, so no link there leads the elevated core anywhere else.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "core/platform/windows/change_journal.h"

namespace zelk::cmd {

// Where the core keeps settings.json, profiles.dat, xray.json and logs\ (its own log and the
// proxy program's two) for this run.
struct CoreFiles {
    std::filesystem::path dir;
    // Empty when dir is the user's protected folder; otherwise why there is none, and dir is a
    // private folder of this run alone.
    std::string unprotected;
};

// The user's protected folder with its "logs" folder. When it cannot be had: a private folder for
// this run (its settings and profiles are lost at the end), after a log line.
Result<CoreFiles> openCoreFiles();

// The private folder of a run without a protected folder, removed with all in it as the core ends;
// nothing for a protected one.
void removeRunFolder(const CoreFiles& files);

// The files moved from the data folder, and the most bytes read of each.
inline constexpr std::string_view kMovedFiles[] = {"settings.json", "profiles.dat"};
inline constexpr uint64_t kMovedFileMaxBytes = uint64_t{16} << 20;

// Moves each of kMovedFiles that the data folder holds and coreDir does not: read as a plain file
// of a data folder that is the user's own (config::openDataFolder: a folder of someone else's, or
// a link or junction in any component from the root, leaves everything where it is; so does a link
// at the name, something other than a regular file, a file with a second name or one larger than
// kMovedFileMaxBytes), written into coreDir by rename, then its name removed from the data folder.
// Each move, and each refusal, is logged. Nothing else of the data folder is touched.
void moveUserFiles(const std::filesystem::path& dataDir, const std::filesystem::path& coreDir);

// Temporary files of atomic writes that a core ended half-way through a save left in the folder
// root\rel (each a full copy of what it was saving, the profiles included). Only the names this
// core makes; logged.
void removeLeftoverTemps(const std::filesystem::path& root, const std::filesystem::path& rel,
                         const std::vector<std::string>& names);

// The network journal, in the machine folder. One in the data folder (where earlier versions
// kept it, and where any program of the user can put one) is removed unread: its name only, never
// what a link there points at, and never in the machine folder. Without a protected folder the
// journal lives in memory and says so (ChangeJournal::setNoFolder). A data folder that is not the
// user's own is not touched.
std::unique_ptr<platform::JournalStore> openJournal(const std::filesystem::path& dataDir, std::string& noFolder);

}  // namespace zelk::cmd
