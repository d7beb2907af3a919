#include "engine/src/lib/drop_report.h"

namespace zelk::engine {

DropReport::DropReport(std::shared_ptr<Logger> logger, std::string what, std::chrono::steady_clock::duration interval,
                       Clock clock)
    : logger_(std::move(logger)), what_(std::move(what)), interval_(interval), clock_(std::move(clock)) {}

bool DropReport::due(std::chrono::steady_clock::time_point now) const { return !reported_ || now - last_line_ >= interval_; }

void DropReport::dropped(const VpnError& error) {
    ++count_;
    latest_ = error.message();
    const auto now = clock_();
    if (due(now)) report(now);
}

void DropReport::tick() {
    if (count_ == 0) return;
    const auto now = clock_();
    if (due(now)) report(now);
}

void DropReport::flush() {
    if (count_ > 0) report(clock_());
}

void DropReport::report(std::chrono::steady_clock::time_point now) {
    logger_->error(what_ + ": " + latest_ + " (" + std::to_string(count_) + (count_ == 1 ? " packet" : " packets") +
                   " dropped)");
    count_ = 0;
    reported_ = true;
    last_line_ = now;
}

}  // namespace zelk::engine
