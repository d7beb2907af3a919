// A tray without a desktop and SIGUSR1 as a tray menu choice, for the start bench.

#include <signal.h>

#include <memory>
#include <utility>

#include "runner/posix/signal_thread.h"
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
    posix::callOnSignals({SIGUSR1}, std::move(onChoice));
}

}  // namespace zelk::runner::test_hooks
