#pragma once
// Where Windows PowerShell loads a cmdlet from. A cmdlet that is not loaded yet comes from the
// first folder of PSModulePath that holds a module exporting it, so a module folder of the same
// name in a folder listed before the system's is loaded in place of Windows's own (and runs with
// the rights of whoever started PowerShell). The simulated host has Windows's modules built in;
// the system's module folders do not exist on this machine, so a folder named in PSModulePath
// that holds a module folder of a cmdlet's module is someone else's module.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::winsim::ps {

// The module Windows ships the cmdlet in ("NetSecurity"); "" for those of PowerShell's core,
// which are never loaded from a module folder.
std::string_view moduleOf(std::string_view cmdlet);

// The folders of PSModulePath in an environment of "NAME=value" entries (the name matched without
// regard to case, as Windows does), split at ";"; empty when it is unset.
std::vector<std::string> modulePathOf(const std::vector<std::string>& environment);

// The module folder the cmdlet would be loaded from instead of Windows's own: the first
// <folder>/<module> that exists; nothing when there is none.
std::optional<std::filesystem::path> foreignModule(std::string_view cmdlet, const std::vector<std::string>& modulePath);

}  // namespace zelk::winsim::ps
