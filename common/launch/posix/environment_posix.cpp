// The environments a child starts with on Linux. Here Windows is the simulated host: what stands
// for the system's own variables is the host's location (ZELK_WINSIM_*), PROGRAMDATA and the
// sanitizer lane's settings; everything else a starter has (its PATH, a PSModulePath, any
// variable of the user's) stays behind.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "common/launch/process_launcher.h"

extern char** environ;

namespace zelk::launch {
namespace {

constexpr std::string_view kSystemPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// Taken from the starter as they are: they stand for Windows itself, or belong to the build.
bool standsForTheSystem(std::string_view name) {
    static constexpr std::string_view kNames[] = {"PROGRAMDATA", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
    return name.starts_with("ZELK_WINSIM_") || std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The user's own folders: APPDATA, and what stands in for the profile Windows finds by the token.
bool namesUserFolder(std::string_view name) {
    static constexpr std::string_view kNames[] = {"APPDATA", "HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

}  // namespace

std::vector<std::string> childEnvironment(Environment choice) {
    std::vector<std::string> out;
    if (choice != Environment::Inherit) out.emplace_back(kSystemPath);
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const size_t eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = entry.substr(0, eq);
        const bool pass = choice == Environment::Inherit || standsForTheSystem(name) ||
                          (choice == Environment::SystemAndUserFolders && namesUserFolder(name));
        if (pass) out.emplace_back(entry);
    }
    return out;
}

}  // namespace zelk::launch
