#include "core/logs/core_log_file.h"

#include "common/base/strings.h"
#include "core/logs/log_file_io.h"

namespace zelk::logs {

CoreLogFile::CoreLogFile(uint64_t maxBytes) : maxBytes_(maxBytes) {}

void CoreLogFile::open(const std::filesystem::path& folder) {
    std::lock_guard lock(mu_);
    file_ = folder / std::string(kCoreLogName);
    if (pending_.empty()) return;
    append(pending_);
    pending_.clear();
    pending_.shrink_to_fit();
}

void CoreLogFile::write(std::string_view text) {
    std::string valid = toValidUtf8(text);
    std::lock_guard lock(mu_);
    if (!file_.empty()) {
        append(valid);
        return;
    }
    pending_ += valid;
    if (pending_.size() > kCoreLogPendingBytes) {
        // Keep the newest lines, cut at a line's start.
        size_t cut = pending_.size() - kCoreLogPendingBytes;
        const size_t lineStart = pending_.find('\n', cut);
        cut = lineStart == std::string::npos ? pending_.size() : lineStart + 1;
        pending_.erase(0, cut);
    }
}

std::filesystem::path CoreLogFile::path() const {
    std::lock_guard lock(mu_);
    return file_;
}

// Each write opens, appends and closes: the core writes a few lines a minute, and a file that
// is never held open can be renamed, read or deleted by anyone at any time.
void CoreLogFile::append(const std::string& text) {
    const auto size = fileio::append(file_, text);
    if (!size || *size < maxBytes_) return;
    const std::filesystem::path old = file_.parent_path() / std::string(kCoreLogOldName);
    // A reader holding the old file open without sharing its deletion (Windows) makes the
    // rename fail: the current file then starts afresh, so the bound holds either way.
    if (!fileio::replace(file_, old)) (void)fileio::truncateExisting(file_);
}

}  // namespace zelk::logs
