// A tray without a desktop, SIGUSR1 as a tray menu choice and SIGUSR2 as the window's close box
// or the tray's "Open", for the runner's benches.

#include <signal.h>

#include <memory>
#include <utility>

#include "common/base/posix/signal_thread.h"
#include "runner/test_hooks.h"

namespace zelk::runner::test_hooks {
namespace {

class HeadlessTray final : public TrayBackend {
public:
    bool add() override { return true; }
    void remove() override {}
};

}  // namespace

std::unique_ptr<TrayBackend> makeHeadlessTray() { return std::make_unique<HeadlessTray>(); }

void installTrayChoiceSignal(std::function<void()> onChoice) {
    zelk::posix::callOnSignals({SIGUSR1}, [onChoice = std::move(onChoice)](int) { onChoice(); });
}

void installWindowToggleSignal(std::function<void()> onToggle) {
    zelk::posix::callOnSignals({SIGUSR2}, [onToggle = std::move(onToggle)](int) { onToggle(); });
}

}  // namespace zelk::runner::test_hooks
