// The end requests on Linux: the usual termination signals. The parent-death signal comes as
// SIGTERM; the parent process id tells it from a SIGTERM sent by someone else.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "common/base/posix/signal_thread.h"
#include "common/log/log.h"
#include "core/lifetime/end_requests.h"

namespace zelk::lifetime {

void watchEndRequests(std::function<void(const std::string& reason)> onEnd, std::chrono::milliseconds) {
    const pid_t parent = ::getppid();
    auto asked = std::make_shared<std::atomic<bool>>(false);
    posix::callOnSignals({SIGTERM, SIGINT, SIGHUP}, [parent, asked, onEnd = std::move(onEnd)](int sig) {
        std::string reason = sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM";
        if (sig == SIGTERM && ::getppid() != parent) reason = "the program that started it ended";
        if (asked->exchange(true)) {
            log::line("core: " + reason + " while ending; the end under way goes on");
            return;
        }
        onEnd(reason);
    });
}

void endDone() {}

}  // namespace zelk::lifetime
