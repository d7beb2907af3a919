#include "posix/progress_window_headless.h"

#include <condition_variable>
#include <mutex>

namespace zelk::updater {

struct updaterUI::Window {
    std::mutex mu;
    std::condition_variable wake;
    bool updatePending = false;   // WM_APP+1 posted
    bool closeRequested = false;  // WM_CLOSE posted
    std::optional<uiState> shown;
};

void runWindow(updaterUI& ui) {
    auto w = std::make_shared<updaterUI::Window>();
    ui.setWindow(w);
    ui.giveReady();
    std::unique_lock lock(w->mu);
    while (true) {
        w->wake.wait(lock, [&] { return w->updatePending || w->closeRequested; });
        if (w->closeRequested) return;
        w->updatePending = false;
        // applyState: copy the state under its own lock, never while holding the loop's.
        lock.unlock();
        uiState s = ui.state();
        lock.lock();
        w->shown = std::move(s);
    }
}

void postWindowUpdate(updaterUI::Window& w) {
    std::lock_guard lock(w.mu);
    w.updatePending = true;
    w.wake.notify_one();
}

void postWindowClose(updaterUI::Window& w) {
    std::lock_guard lock(w.mu);
    w.closeRequested = true;
    w.wake.notify_one();
}

std::optional<uiState> shownState(const updaterUI& ui) {
    auto w = ui.window();
    if (!w) return std::nullopt;
    std::lock_guard lock(w->mu);
    return w->shown;
}

}  // namespace zelk::updater
