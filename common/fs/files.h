#pragma once
// File access with the modes and the replace-by-rename rule every rewritten file follows.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::fs {

// Error code of a read whose file does not exist, so callers can tell it from other failures.
inline constexpr int kNotFound = 2;

Result<std::string> readFile(const std::filesystem::path& path);

// The temporary file of an atomic write of path is named path + ".tmp-" + 6 random lowercase
// hex digits, in the same folder.
inline constexpr std::string_view kTempInfix = ".tmp-";
inline constexpr size_t kTempDigits = 6;

// Writes data to a temporary file in the same folder, flushes it to disk and renames it over
// path, so a reader sees the old content or the new one, never a mix. The file gets mode (owner
// bits on POSIX; Windows sets no access-control list of its own). The folder is taken by path:
// in one a user-level process may change, fs::Folder writes through no link instead.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// As writeFileAtomic, but leaves a file that is already there as it is: of two processes
// creating the same file at once exactly one wins, and the loser's data never replaces the
// winner's. True when this call created the file.
Result<bool> createFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Renames from to to unless something already has the name to: false then, and from stays
// where it was. Never replaces a file.
Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a new folder (its parent must exist; a name that exists already fails) in which only
// this user can add, remove or replace files: mode 0700 on Linux; on Windows a protected access
// list granting SYSTEM and the Administrators group alone, nothing inherited from the parent.
Status createPrivateDir(const std::filesystem::path& path);

// A folder in which this process may make a private folder (createPrivateDir) that no other user
// can rename or replace: the temporary folder on Linux (sticky), %SystemRoot%\Temp on Windows
// (users may add to it but not remove what others made; %TEMP% is the user's own).
std::filesystem::path systemTempFolder();

// True when fileName is the name of a temporary file of an atomic write of target (both bare
// file names).
bool isAtomicWriteTemp(std::string_view fileName, std::string_view target);

// Creates the folder and its missing parents; new folders get mode.
Status createDirs(const std::filesystem::path& path, unsigned mode = 0700);

// True when the path can be examined and is not a folder.
bool fileExists(const std::filesystem::path& path);

// The path as UTF-8 text (Windows keeps paths in UTF-16).
std::string pathText(const std::filesystem::path& path);
std::filesystem::path pathFromText(std::string_view utf8);

}  // namespace zelk::fs
