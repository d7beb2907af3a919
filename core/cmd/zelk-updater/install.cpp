#include "install.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/base/random.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using update::EntryType;
using update::File;
using update::Folder;

// The update window runs from the application folder's "updater-ui" folder for the whole run, so
// its program and libraries stay in use until the run ends: Windows refuses to delete or replace
// them, but renaming a file in use is allowed (programs and libraries are loaded with delete
// sharing). So each is renamed aside and the new one put in its place; the window keeps running
// from the renamed file, and the commit (or, while the window still runs, the next run) removes it.
const char* const kWindowFolder = "updater-ui";
const std::string_view kProbePrefix = ".zelk-admin-check-";
// Copies move the bytes in large blocks: the package is tens of megabytes.
constexpr size_t kCopyBlock = 1 << 20;

bool isAside(std::string_view name) { return name.find(kAsideSuffix) != std::string_view::npos; }

bool inWindowFolder(const RelPath& rel) { return rel.size() > 1 && equalFoldAscii(rel.front(), kWindowFolder); }

std::string randomHex(size_t bytes) {
    uint8_t b[8] = {};
    static_cast<void>(randomFill(b, std::min(bytes, sizeof b)));
    std::string out;
    for (size_t i = 0; i < std::min(bytes, sizeof b); ++i) {
        out += "0123456789abcdef"[b[i] >> 4];
        out += "0123456789abcdef"[b[i] & 0xF];
    }
    return out;
}

Error linkOr(const Error& e, const std::filesystem::path& path) {
    return e.code() == update::kLinkRefused ? linkError(path) : e;
}

// A free name beside the file: its name with ".zelk-old", then with "-1" to "-9" added. Names
// taken (a renamed file whose window still runs) are passed over, never removed.
Result<std::string> freeAsideName(const Folder& folder, const std::string& name) {
    const std::string base = name + std::string(kAsideSuffix);
    for (int n = 0; n < 10; ++n) {
        const std::string aside = n == 0 ? base : base + "-" + std::to_string(n);
        auto type = folder.type(aside);
        if (!type) return type.error();
        if (*type == EntryType::missing) return aside;
    }
    return Error("rename " + fs::pathText(folder.pathOf(name)) + ": no free name beside it");
}

// Files renamed aside by earlier runs, whose windows have ended since; one still in use stays.
// Links are neither followed nor removed: only files below the real folder are looked at.
void removeAsideFilesBelow(const Folder& folder) {
    auto names = folder.list();
    if (!names) return;
    for (const auto& name : *names) {
        auto type = folder.type(name);
        if (!type) continue;
        if (*type == EntryType::folder) {
            if (auto child = folder.openFolder(name)) removeAsideFilesBelow(*child);
        }
        if (*type == EntryType::file && isAside(name)) static_cast<void>(folder.removeFile(name));
    }
}

// Copies the file name of from into the open new file, and flushes it to the disk.
Status copyInto(const Folder& from, const std::string& name, File& to) {
    auto in = from.openFile(name);
    if (!in) return in.error();
    std::string buffer(kCopyBlock, '\0');
    while (true) {
        auto n = in->read(buffer.data(), buffer.size());
        if (!n) return n.error();
        if (*n == 0) break;
        if (auto st = to.write(std::string_view(buffer.data(), *n)); !st) return st;
    }
    return to.sync();
}

class Copier {
public:
    Copier(ChangeRecord& record, const CopyRetry& retry) : record_(record), retry_(retry) {}

    // Depth-first, the entries of each folder in order of their names (as Windows lists them
    // sorted, so the order does not depend on the file system). A folder whose entries changed
    // is flushed once they are all written.
    Status walk(const Folder& tree, const Folder& app, const RelPath& rel) {
        auto names = tree.list();
        if (!names) return names.error();
        std::sort(names->begin(), names->end());
        bool changed = false;
        for (const auto& name : *names) {
            RelPath childRel = rel;
            childRel.push_back(name);
            if (auto st = copyEntry(tree, app, childRel, changed); !st) return st;
        }
        return changed ? app.sync() : Status{};
    }

private:
    Status copyEntry(const Folder& tree, const Folder& app, const RelPath& rel, bool& changed) {
        const std::string& name = rel.back();
        if (rel.size() == 1 && upperCaseName(name) == upperCaseName(update::kInstallRecordFolder)) {
            return Error("the package writes into the update's own record: " + fs::pathText(app.pathOf(name)));
        }
        auto source = tree.type(name);
        if (!source) return source.error();
        if (*source != EntryType::file && *source != EntryType::folder) {
            return Error("not a file or folder in the package: " + fs::pathText(tree.pathOf(name)));
        }
        auto target = app.type(name);
        if (!target) return target.error();
        if (*target == EntryType::link) return linkError(app.pathOf(name));
        if (*target == EntryType::other) return Error("not a file or folder: " + fs::pathText(app.pathOf(name)));
        if (*source == EntryType::folder) return copyFolder(tree, app, rel, *target, changed);
        if (*target == EntryType::folder) {
            // The system's own words for a folder where a file belongs.
            auto file = app.openFile(name);
            return file ? Error("not a file: " + fs::pathText(app.pathOf(name))) : file.error();
        }
        changed = true;
        if (*target == EntryType::missing) {
            if (auto st = record_.creatingFile(rel); !st) return st;
            auto out = app.createFile(name, 0644);
            if (!out) return linkOr(out.error(), app.pathOf(name));
            return copyInto(tree, name, *out);
        }
        return replaceFile(tree, app, rel);
    }

    Status copyFolder(const Folder& tree, const Folder& app, const RelPath& rel, EntryType target, bool& changed) {
        const std::string& name = rel.back();
        if (target != EntryType::folder) {
            if (target == EntryType::missing) {
                if (auto st = record_.makingFolder(rel); !st) return st;
                changed = true;
            }
            if (auto st = app.makeFolder(name); !st) return st;  // a file in its place fails here
        }
        auto from = tree.openFolder(name);
        if (!from) return from.error();
        auto to = app.openFolder(name);
        if (!to) return linkOr(to.error(), app.pathOf(name));
        return walk(*from, *to, rel);
    }

    // The new file under a fresh name, flushed; the old one moved away (kept, or aside in the
    // window's folder); the new one renamed into place. The old file is never opened for writing.
    Status replaceFile(const Folder& tree, const Folder& app, const RelPath& rel) {
        const std::string& name = rel.back();
        const std::string fresh = name + std::string(kFreshSuffix) + randomHex(4);
        const bool window = inWindowFolder(rel);
        std::string aside;
        if (window) {
            auto free = freeAsideName(app, name);
            if (!free) return free.error();
            aside = *free;
            if (auto st = record_.movingAside(rel, aside, fresh); !st) return st;
        } else if (auto st = record_.replacingFile(rel, fresh); !st) {
            return st;
        }
        {
            auto out = app.createFile(fresh, 0644);
            if (!out) return out.error();
            if (auto st = app.copyModeTo(name, *out); !st) return st;
            if (auto st = copyInto(tree, name, *out); !st) return st;
        }
        Status moved;
        // The folder the old file now lies in: flushed before the new file takes its name, so the
        // record never names a kept file that a power cut could lose.
        std::optional<Folder> kept;
        if (window) {
            moved = retryWhileInUse([&] { return app.rename(name, app, aside); }, retry_);
            if (moved) logf("renamed aside, the update window may run from it: " + fs::pathText(app.pathOf(aside)));
        } else {
            auto keptFolder = record_.keptFolder(RelPath(rel.begin(), rel.end() - 1));
            if (!keptFolder) return keptFolder.error();
            kept = std::move(*keptFolder);
            moved = retryWhileInUse([&] { return app.rename(name, *kept, name); }, retry_);
        }
        if (!moved) {
            auto st = skipBusyUpdater(app.pathOf(name), moved);
            if (st) static_cast<void>(app.removeFile(fresh));
            return st;
        }
        if (auto st = kept ? kept->sync() : app.sync(); !st) return st;
        return retryWhileInUse([&] { return app.rename(fresh, app, name); }, retry_);
    }

    // This very program, when it runs from the application folder, cannot be replaced: the
    // rest of the update goes on without it.
    static Status skipBusyUpdater(const std::filesystem::path& target, Status st) {
        if (!st && equalFoldAscii(fs::pathText(target.filename()), "zelk-updater.exe") && isSharingViolation(st.error())) {
            logf("skip updater overwrite: " + st.error().message());
            return {};
        }
        return st;
    }

    ChangeRecord& record_;
    const CopyRetry& retry_;
};

}  // namespace

Status copyDir(const Folder& tree, const Folder& app, ChangeRecord& record, const CopyRetry& retry) {
    removeAsideFiles(app);
    return Copier(record, retry).walk(tree, app, {});
}

void removeAsideFiles(const Folder& app) {
    if (auto type = app.type(kWindowFolder); type && *type == EntryType::folder) {
        if (auto window = app.openFolder(kWindowFolder)) removeAsideFilesBelow(*window);
    }
}

Status installTree(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry) {
    auto from = Folder::open(tree, update::FolderAccess::read);
    if (!from) return from.error();
    auto app = Folder::open(appDir, update::FolderAccess::write);
    if (!app) return app.error();
    auto record = ChangeRecord::begin(*app);
    if (!record) return record.error();
    Status st = copyDir(*from, *app, *record, retry);
    if (st) st = record->commit();
    if (st) return st;
    if (auto undone = record->rollBack(retry); !undone) {
        noteRollbackFailure(*app, undone.error().message());
        return Error(st.error().message() + "; rollback incomplete: " + undone.error().message(), st.error().code());
    }
    return st;
}

void removeOldProbes(const Folder& app) {
    auto names = app.list();
    if (!names) return;
    for (const auto& name : *names) {
        if (!startsWith(name, kProbePrefix) || name.size() == kProbePrefix.size()) continue;
        const std::string_view digits = std::string_view(name).substr(kProbePrefix.size());
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto type = app.type(name);
        if (!type || (*type != EntryType::file && *type != EntryType::link)) continue;
        if (auto st = app.removeFile(name); st) logf("removed an old probe: " + fs::pathText(app.pathOf(name)));
    }
}

}  // namespace zelk::updater
