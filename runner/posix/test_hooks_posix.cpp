// A tray without a desktop and SIGUSR1 as a tray menu choice, for the start bench.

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

}  // namespace zelk::runner::test_hooks
