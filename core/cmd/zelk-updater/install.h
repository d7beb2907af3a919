#pragma once
// Copying the unpacked package over the application folder, all or nothing: every change is
// recorded first (rollback.h), a copy that fails part way is undone, and nothing is written
// through an existing file or a link.

#include <filesystem>

#include "common/base/result.h"
#include "common/update/folder.h"
#include "rollback.h"

namespace zelk::updater {

// Walks the package tree depth-first, names in order, creating folders and files, each change
// recorded before it is made. A new file is written under its own name; a file that exists is
// replaced by writing the new one under a fresh name beside it (with the old one's permission
// bits), flushing it, moving the old one into the record's kept files and renaming the new one
// into place, so a hard link's other name keeps the old bytes. The update window's files
// ("updater-ui", which runs for the whole update) are renamed aside with ".zelk-old" instead,
// and files renamed aside by earlier runs are removed first. Renames wait while a file is in
// use; a "zelk-updater.exe" that stays in use (this very program) is logged and skipped.
// Nothing else in the application folder is deleted. A link, junction or other reparse point
// in any component of a path the package writes is never followed: it fails the copy. Every
// file and folder written is on the disk when it returns; the caller commits the record or
// rolls it back.
Status copyDir(const update::Folder& tree, const update::Folder& app, ChangeRecord& record, const CopyRetry& retry = {});

// The whole install: a new record, the copy, and its commit; on any failure the changes are
// undone before the copy's failure is returned.
Status installTree(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry = {});

// Files of the update window's folder that an install renamed aside and could not delete then
// (the window still ran), or that a run ended before deleting: removed, one still in use kept.
void removeAsideFiles(const update::Folder& app);

// Probes of the elevation decision (".zelk-admin-check-<n>") that a run ended before deleting
// (a power cut): removed, each a file or a link itself, never what a link names.
void removeOldProbes(const update::Folder& app);

}  // namespace zelk::updater
