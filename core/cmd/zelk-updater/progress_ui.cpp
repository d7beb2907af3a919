#include "progress_ui.h"

#include <cmath>
#include <cstdio>
#include <thread>

namespace zelk::updater {

std::string formatBytes(int64_t count) {
    constexpr int64_t kKB = 1024, kMB = 1024 * kKB, kGB = 1024 * kMB;
    char buf[64];
    // printf rounds a value exactly half-way to the even neighbour, as the texts require.
    if (count >= kGB) {
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(count) / kGB);
    } else if (count >= kMB) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(count) / kMB);
    } else if (count < kKB) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(count));
    } else {
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(count) / kKB);
    }
    return buf;
}

int calcPercent(int64_t downloaded, int64_t total) {
    if (total <= 0) return 0;
    // Saturate instead of overflowing on absurd sizes.
    const long double ratio = static_cast<long double>(downloaded) * 1000 / total;
    if (ratio <= 0) return 0;
    if (ratio >= 1000) return 1000;
    return static_cast<int>(std::floor(ratio));
}

void applyDownloadProgress(uiState& s, int64_t downloaded, int64_t total, int64_t speed) {
    s.indeterminate = total <= 0;
    s.percent = calcPercent(downloaded, total);
    s.detail = total > 0 ? formatBytes(downloaded) + " of " + formatBytes(total) : formatBytes(downloaded) + " downloaded";
    s.speed = speed > 0 ? "Speed: " + formatBytes(speed) + "/s" : std::string();
}

void updaterUI::SetStatus(std::string_view text) {
    {
        std::lock_guard lock(mu_);
        state_.status = text;
    }
    requestUpdate();
}

void updaterUI::SetDetail(std::string_view text) {
    {
        std::lock_guard lock(mu_);
        state_.detail = text;
    }
    requestUpdate();
}

void updaterUI::SetIndeterminate(bool on) {
    {
        std::lock_guard lock(mu_);
        state_.indeterminate = on;
    }
    requestUpdate();
}

void updaterUI::SetDownloadProgress(int64_t downloaded, int64_t total, int64_t speed) {
    {
        std::lock_guard lock(mu_);
        applyDownloadProgress(state_, downloaded, total, speed);
    }
    requestUpdate();
}

uiState updaterUI::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void updaterUI::setWindow(std::shared_ptr<Window> window) {
    std::lock_guard lock(mu_);
    window_ = std::move(window);
}

std::shared_ptr<updaterUI::Window> updaterUI::window() const {
    std::lock_guard lock(mu_);
    return window_;
}

void updaterUI::giveReady() {
    std::lock_guard lock(mu_);
    if (!readyGiven_) ready_.set_value();
    readyGiven_ = true;
}

void updaterUI::requestUpdate() {
    if (auto w = window()) postWindowUpdate(*w);
}

void updaterUI::Close() {
    auto w = window();
    if (!w) return;
    postWindowClose(*w);
    closedFuture_.wait();
}

std::shared_ptr<updaterUI> startUpdaterUI(std::chrono::milliseconds readyWait) {
    auto ui = std::make_shared<updaterUI>();
    // The thread shares the record, which therefore outlives a window that comes up late.
    std::thread([ui] {
        try {
            runWindow(*ui);
        } catch (...) {
        }
        ui->giveReady();
        ui->closed_.set_value();
    }).detach();
    if (ui->readyFuture_.wait_for(readyWait) != std::future_status::ready || !ui->window()) return nullptr;
    return ui;
}

}  // namespace zelk::updater
