#include "common/base/posix/signal_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <thread>

namespace zelk::posix {
namespace {

// The pipe each signal writes to, by signal number; set before its handler is installed.
std::array<int, NSIG> writeEnds = [] {
    std::array<int, NSIG> ends{};
    ends.fill(-1);
    return ends;
}();

void onSignal(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    (void)!::write(writeEnds[static_cast<size_t>(sig)], &byte, 1);
    errno = saved;
}

}  // namespace

void callOnSignals(std::initializer_list<int> signals, std::function<void(int)> call) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    std::thread([readEnd = ends[0], call = std::move(call)] {
        char byte = 0;
        while (true) {
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n == 1) {
                call(static_cast<unsigned char>(byte));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : signals) {
        writeEnds[static_cast<size_t>(sig)] = ends[1];
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace zelk::posix
