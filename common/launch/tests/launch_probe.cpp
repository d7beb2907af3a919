// Starts a shell through the launcher, prints the shell's process id and waits to be killed.
// Without arguments the shell sleeps and is ended by force with the probe. With "ask MARK" it
// is started in a session of its own and asked to end: it writes "TERM" to MARK when SIGTERM
// comes, then exits. With "outlive" the shell is started to outlive the probe.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/launch/process_launcher.h"

int main(int argc, char** argv) {
    using namespace zelk::launch;
    auto launcher = makeSystemLauncher();
    LaunchSpec spec{"/bin/sh", {"-c", "echo $$; exec /bin/sleep 60"}, {}, Output::Capture};
    if (argc == 3 && std::string(argv[1]) == "ask") {
        spec.args = {"-c", "trap 'echo TERM > \"$0\"; exit 0' TERM; echo $$; while :; do sleep 0.05; done", argv[2]};
        spec.parentEnd = ParentEnd::AskToEnd;
        spec.ownProcessGroup = true;
    } else if (argc == 2 && std::string(argv[1]) == "outlive") {
        spec.parentEnd = ParentEnd::Outlive;
    }
    auto child = launcher->start(spec);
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
