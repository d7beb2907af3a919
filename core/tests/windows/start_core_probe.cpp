// Starts zelkvpn-core.exe (the path given) the way the runner does, through the Windows
// launcher: asked to end when this process ends, in a process group of its own, with the
// system's environment and the user's folders. Prints the
// core's process id, then waits to be killed; the core must then notice and end by itself.

#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "common/launch/process_launcher.h"

int main(int argc, char** argv) {
    using namespace zelk::launch;
    if (argc != 2) return 2;
    LaunchSpec spec;
    spec.program = std::filesystem::path(argv[1]);
    spec.workDir = spec.program.parent_path();
    spec.parentEnd = ParentEnd::AskToEnd;
    spec.ownProcessGroup = true;
    spec.environment = Environment::SystemAndUserFolders;
    auto launcher = makeSystemLauncher();
    auto core = launcher->start(spec);
    if (!core) {
        std::fprintf(stderr, "%s\n", core.error().message().c_str());
        return 1;
    }
    std::printf("core %lld\n", static_cast<long long>((*core)->id()));
    std::fflush(stdout);
    Sleep(INFINITE);
}
