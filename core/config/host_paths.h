#pragma once
// The few facts about this host that the start-up reads: the per-user application-data folder
// (APPDATA), the temporary folders, the running program's own path, and who owns a folder.

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::config {

// The folder the environment variable APPDATA names; nothing when it is unset or empty.
std::optional<std::filesystem::path> appDataFolder();
std::filesystem::path tempFolder();
// The running executable's full path; nothing when the system cannot say.
std::optional<std::filesystem::path> executablePath();

// Who owns the file or folder at path (a link there is not followed): the uid in decimal on
// Linux, the owner's SID ("S-1-5-21-...") on Windows; nothing when it cannot be read.
std::optional<std::string> ownerOf(const std::filesystem::path& path);
// This process's user in the same form, when that is an ordinary user: the real uid unless it
// is root; on Windows the token's user (both halves of a split administrator token have it).
std::optional<std::string> ordinaryUser();

}  // namespace zelk::config
