// Starts "/bin/sleep 60" through the launcher, prints its process id and waits to be killed.

#include <unistd.h>

#include <cstdio>

#include "common/launch/process_launcher.h"

int main() {
    auto launcher = zelk::launch::makeSystemLauncher();
    auto child = launcher->start({"/bin/sh", {"-c", "echo $$; exec /bin/sleep 60"}, {}, zelk::launch::Output::Capture});
    if (!child) return 1;
    while (true) {
        const std::string out = (*child)->output();
        if (!out.empty() && out.back() == '\n') {
            std::fputs(out.c_str(), stdout);
            std::fflush(stdout);
            break;
        }
        usleep(10000);
    }
    pause();
}
