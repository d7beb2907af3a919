#pragma once
// Switches of test builds only (ZELK_TEST_BUILD), never in a product: ways for a bench or a
// black-box test to act as the user would where a test has no way to (the tray menu of an
// offscreen window).

#include <functional>
#include <memory>

#include "runner/tray_backend.h"

namespace zelk::runner::test_hooks {

// A notification area that takes the icon and shows no menu, for runs without a desktop (the
// offscreen platform has no tray, and the app handles the tray's calls only once its icon is
// up): used when ZELK_TEST_HEADLESS_TRAY is set.
std::unique_ptr<TrayBackend> makeHeadlessTray();

// onChoice runs (on a thread of its own) whenever the process gets SIGUSR1: the tray menu's
// "Connect" or "Disconnect", whichever it offers, is to be chosen.
void installTrayChoiceSignal(std::function<void()> onChoice);

// onToggle runs (on a thread of its own) whenever the process gets SIGUSR2: the window is to be
// closed to the tray when it is shown, and opened from the tray when it is not.
void installWindowToggleSignal(std::function<void()> onToggle);

}  // namespace zelk::runner::test_hooks
