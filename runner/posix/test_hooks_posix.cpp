// A tray without a desktop and SIGUSR1 as a tray menu choice, for the start bench. The signal
// handler only writes a byte; a thread of its own turns it into the call.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "runner/test_hooks.h"

namespace zelk::runner::test_hooks {
namespace {

int choicePipe[2] = {-1, -1};

class HeadlessTray final : public TrayBackend {
public:
    bool add() override { return true; }
    void remove() override {}
};

void onChoiceSignal(int) {
    const int saved = errno;
    const char byte = 1;
    (void)!::write(choicePipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

std::unique_ptr<TrayBackend> makeHeadlessTray() { return std::make_unique<HeadlessTray>(); }

void installTrayChoiceSignal(std::function<void()> onChoice) {
    if (::pipe2(choicePipe, O_CLOEXEC) != 0) return;
    std::thread([onChoice = std::move(onChoice)] {
        char byte = 0;
        while (true) {
            const ssize_t n = ::read(choicePipe[0], &byte, 1);
            if (n == 1) {
                onChoice();
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onChoiceSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &action, nullptr);
}

}  // namespace zelk::runner::test_hooks
