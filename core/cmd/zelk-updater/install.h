#pragma once
// Copying the unpacked package over the application folder while the old programs may still
// hold their files for a moment, all or nothing: every change is recorded first (rollback.h),
// and a copy that fails part way is undone.

#include <filesystem>

#include "common/base/result.h"
#include "rollback.h"

namespace zelk::updater {

// Copies source over target: create or truncate, then all bytes. Errors keep the system code.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Retries while the target is in use by another program; other failures return at once.
Status copyFileWithRetry(const std::filesystem::path& source, const std::filesystem::path& target, const CopyRetry& retry);

// Walks the tree depth-first, names in order, creating folders and copying files, each change
// recorded before it is made. A "zelk-updater.exe" that stays in use (this very program) is
// logged and skipped. A file of the update window's folder "updater-ui" that is in use (the
// window runs for the whole update) is renamed aside with ".zelk-old" added and replaced; such
// files left by earlier runs are removed first. Nothing else in the application folder is
// deleted. A link, junction or other reparse point in the folder where the package puts
// something is never followed: it fails the copy. The caller commits the record or rolls it back.
Status copyDir(const std::filesystem::path& tree, const std::filesystem::path& appDir, ChangeRecord& record,
               const CopyRetry& retry = {});

// The whole install: a new record, the copy, and its commit; on any failure the changes are
// undone before the copy's failure is returned.
Status installTree(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry = {});

}  // namespace zelk::updater
