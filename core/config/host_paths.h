#pragma once
// The few facts about this host that the start-up reads: the per-user application-data folder
// (APPDATA), the temporary folders and the running program's own path.

#include <filesystem>
#include <optional>
#include <string>

namespace zelk::config {

// The folder the environment variable APPDATA names; nothing when it is unset or empty.
std::optional<std::filesystem::path> appDataFolder();
std::filesystem::path tempFolder();
// The running executable's full path; nothing when the system cannot say.
std::optional<std::filesystem::path> executablePath();

}  // namespace zelk::config
