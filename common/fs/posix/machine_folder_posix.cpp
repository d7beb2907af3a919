#include <unistd.h>

#include <cstdlib>

#include "common/fs/machine_folder.h"

namespace zelk::fs {
namespace {

const char* envValue(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

Result<std::filesystem::path> machineFolderPath() {
    if (const char* v = envValue("PROGRAMDATA")) return std::filesystem::path(v) / "ZelkVPN";
    // A run that gave the programs a per-user folder of their own (a test, a bench, scripts/run)
    // gets a machine folder of its own beside it, so no two runs share a journal.
    if (const char* v = envValue("APPDATA")) return std::filesystem::path(v).parent_path() / "programdata" / "ZelkVPN";
    if (geteuid() == 0) return std::filesystem::path("/var/lib/zelkvpn");
    if (const char* v = envValue("XDG_STATE_HOME")) return std::filesystem::path(v) / "zelkvpn";
    const char* home = envValue("HOME");
    return std::filesystem::path(home != nullptr ? home : "/tmp") / ".local" / "state" / "zelkvpn";
}

Result<std::string> machineUserFolderName() { return std::to_string(geteuid()); }

}  // namespace zelk::fs
