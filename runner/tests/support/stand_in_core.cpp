// Stands in for zelkvpn-core.exe beside a copy of the runner: records each start (its process
// id, how many arguments it got and its working folder) in core-starts.log in its working
// folder, then waits to be ended.

#include <unistd.h>

#include <climits>
#include <cstdio>

int main(int argc, char**) {
    char cwd[PATH_MAX] = "?";
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 2;
    std::FILE* log = std::fopen("core-starts.log", "a");
    if (log == nullptr) return 3;
    std::fprintf(log, "%d %d %s\n", static_cast<int>(::getpid()), argc - 1, cwd);
    std::fclose(log);
    while (true) ::pause();
}
