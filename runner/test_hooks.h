#pragma once
// Switches of test builds only (ZELK_TEST_BUILD), never in a product: ways for a bench or a
// black-box test to act as the user would where this machine has no way to (the tray menu of an
// offscreen window).

#include <functional>

namespace zelk::runner::test_hooks {

// onChoice runs (on a thread of its own) whenever the process gets SIGUSR1: the tray menu's
// "Connect" or "Disconnect", whichever it offers, is to be chosen.
void installTrayChoiceSignal(std::function<void()> onChoice);

}  // namespace zelk::runner::test_hooks
