#pragma once
// The stand-in for the progress window on this host: a thread with the window's life cycle and
// message loop that keeps what the window would show instead of drawing it.

#include <optional>

#include "progress_ui.h"

namespace zelk::updater {

// What the stand-in showed last (its applyState), for tests; none before the first update.
std::optional<uiState> shownState(const updaterUI& ui);

}  // namespace zelk::updater
