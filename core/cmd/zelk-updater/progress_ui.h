#pragma once
// The progress window's model and record. The window itself lives on a thread of its own
// (windows/progress_window_win32.cpp; on this host a headless stand-in); the run's thread
// changes what it shows only through the setters, which never wait for the window.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zelk::updater {

struct uiState {
    std::string status;
    std::string detail;
    std::string speed;
    int percent = 0;  // tenths of a percent, 0..1000
    bool indeterminate = false;
};

// "0 B", "1023 B", "2 KB", "1.0 MB", "1.00 GB" (rounded half to even).
std::string formatBytes(int64_t count);
// downloaded * 1000 / total, clamped to 0..1000; 0 without a total.
int calcPercent(int64_t downloaded, int64_t total);
// What SetDownloadProgress does to the state: a marquee without a total, the byte texts and
// the speed line ("Speed: 2 KB/s", empty without a speed).
void applyDownloadProgress(uiState& state, int64_t downloaded, int64_t total, int64_t speed);

class updaterUI {
public:
    // The platform's window: its handles (Windows) or the stand-in's loop state.
    struct Window;

    void SetStatus(std::string_view text);
    void SetDetail(std::string_view text);
    void SetIndeterminate(bool on);
    void SetDownloadProgress(int64_t downloaded, int64_t total, int64_t speed);
    // Asks the window to close and waits until its thread has ended; at once when the window
    // never came up or is gone already.
    void Close();

    uiState state() const;

    // For the window thread: publish the window before giving ready.
    void setWindow(std::shared_ptr<Window> window);
    std::shared_ptr<Window> window() const;
    void giveReady();

private:
    friend std::shared_ptr<updaterUI> startUpdaterUI(std::chrono::milliseconds readyWait);
    void requestUpdate();

    mutable std::mutex mu_;
    uiState state_;
    std::shared_ptr<Window> window_;
    std::promise<void> ready_;
    std::promise<void> closed_;
    std::shared_future<void> readyFuture_ = ready_.get_future().share();
    std::shared_future<void> closedFuture_ = closed_.get_future().share();
    bool readyGiven_ = false;
};

// Starts the window thread and waits for its window at most readyWait. Null when there is no
// window (creation failed or was too slow); a late window keeps its first texts.
std::shared_ptr<updaterUI> startUpdaterUI(std::chrono::milliseconds readyWait = std::chrono::seconds(2));

// Implemented once per platform.
// The window thread's body: create the window, setWindow, giveReady (also on failure), then
// run the message loop until the window is destroyed.
void runWindow(updaterUI& ui);
// Wakes the window thread to show the current state (WM_APP+1); never waits.
void postWindowUpdate(updaterUI::Window& window);
// Asks the window to close (WM_CLOSE); never waits.
void postWindowClose(updaterUI::Window& window);

}  // namespace zelk::updater
