#include "core/logs/core_log_file.h"

#include "common/base/strings.h"
#include "common/fs/folder.h"

namespace zelk::logs {

CoreLogFile::CoreLogFile(uint64_t maxBytes) : maxBytes_(maxBytes) {}

void CoreLogFile::open(const std::filesystem::path& root, const std::filesystem::path& rel) {
    std::lock_guard lock(mu_);
    open_ = true;
    root_ = root;
    rel_ = rel;
    if (pending_.empty()) return;
    append(pending_);
    pending_.clear();
    pending_.shrink_to_fit();
}

void CoreLogFile::write(std::string_view text) {
    std::string valid = toValidUtf8(text);
    std::lock_guard lock(mu_);
    if (open_) {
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
    if (!open_) return {};
    return root_ / rel_ / std::string(kCoreLogName);
}

// Each write opens the folder, appends and closes: the core writes a few lines a minute, and a
// file or folder that is never held open can be renamed, read or deleted at any time.
void CoreLogFile::append(const std::string& text) {
    auto folder = fs::Folder::open(root_, rel_, true, 0700);
    if (!folder) return;
    const auto size = folder->append(kCoreLogName, text, 0600);
    if (!size || *size < maxBytes_) return;
    // A reader holding the old file open without sharing its deletion (Windows) makes the
    // rename fail: the current file then starts afresh (cut as a plain file of the folder, never
    // through a link), so the bound holds either way.
    if (!folder->rename(kCoreLogName, kCoreLogOldName, true)) (void)folder->truncate(kCoreLogName);
}

}  // namespace zelk::logs
