#pragma once
// Copying the unpacked package over the application folder while the old programs may still
// hold their files for a moment.

#include <chrono>
#include <filesystem>

#include "common/base/result.h"

namespace zelk::updater {

struct CopyRetry {
    int attempts = 60;
    std::chrono::milliseconds delay{500};
};

// Copies source over target: create or truncate, then all bytes. Errors keep the system code.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Retries while the target is in use by another program; other failures return at once.
Status copyFileWithRetry(const std::filesystem::path& source, const std::filesystem::path& target, const CopyRetry& retry);

// Walks the tree depth-first, names in order, creating folders and copying files. A
// "zelk-updater.exe" that stays in use (this very program) is logged and skipped. A file of the
// update window's folder "updater-ui" that is in use (the window runs for the whole update) is
// renamed aside with ".zelk-old" added and replaced; such files left by earlier runs are removed
// first. Nothing else in the application folder is deleted.
Status copyDir(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry = {});

}  // namespace zelk::updater
