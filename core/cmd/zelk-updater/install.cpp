#include "install.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The update window runs from the application folder's "updater-ui" folder for the whole run, so
// its program and libraries stay in use until the run ends: waiting for them would fail the
// update half copied. A file in use can be renamed though (Windows loads programs and libraries
// with delete sharing), so each is renamed aside and the new one written in its place; the
// window keeps running from the renamed file, and the next run removes it.
const char* const kWindowFolder = "updater-ui";
const char* const kAsideSuffix = ".zelk-old";

bool isAside(const std::filesystem::path& file) {
    return fs::pathText(file.filename()).find(kAsideSuffix) != std::string::npos;
}

// rel: a path inside the application folder.
bool inWindowFolder(const std::filesystem::path& rel) {
    auto it = rel.begin();
    if (it == rel.end() || !equalFoldAscii(fs::pathText(*it), kWindowFolder)) return false;
    return ++it != rel.end();
}

Error linkError(const std::filesystem::path& path) {
    return Error("link or junction in the program folder: " + fs::pathText(path) + " (an update follows no links)");
}

// A free name beside the file: its name with ".zelk-old", then with "-1" to "-9" added. Names
// taken (a renamed file whose window still runs) are passed over, never removed.
Result<std::string> freeAsideName(const std::filesystem::path& target) {
    const std::string base = fs::pathText(target.filename()) + kAsideSuffix;
    for (int n = 0; n < 10; ++n) {
        const std::string name = n == 0 ? base : base + "-" + std::to_string(n);
        auto kind = entryKind(target.parent_path() / fs::pathFromText(name));
        if (!kind) return kind.error();
        if (*kind == EntryKind::missing) return name;
    }
    return Error("rename " + fs::pathText(target) + ": no free name beside it");
}

// Files renamed aside by earlier runs, whose windows have ended since; one still in use stays.
// Links are neither followed nor removed: only files below the real folder are looked at.
void removeAsideFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        children.push_back(it->path());
    }
    for (const auto& child : children) {
        auto kind = entryKind(child);
        if (!kind) continue;
        if (*kind == EntryKind::folder) removeAsideFiles(child);
        if (*kind == EntryKind::file && isAside(child)) static_cast<void>(removeFile(child));
    }
}

class Copier {
public:
    Copier(const std::filesystem::path& tree, const std::filesystem::path& appDir, ChangeRecord& record,
           const CopyRetry& retry)
        : tree_(tree), appDir_(appDir), record_(record), retry_(retry) {}

    // Depth-first, the entries of each folder in order of their names (as Windows lists them
    // sorted, so the order does not depend on the file system).
    Status walk(const std::filesystem::path& rel) {
        std::error_code ec;
        std::vector<std::filesystem::directory_entry> entries;
        for (auto it = std::filesystem::directory_iterator(tree_ / rel, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            entries.push_back(*it);
        }
        if (ec) return Error("read " + fs::pathText(tree_ / rel) + ": " + ec.message());
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const auto& entry : entries) {
            const std::filesystem::path childRel = rel / entry.path().filename();
            const bool isFolder = entry.is_directory(ec);
            if (auto st = copyEntry(entry.path(), childRel, isFolder); !st) return st;
            if (isFolder) {
                if (auto st = walk(childRel); !st) return st;
            }
        }
        return {};
    }

private:
    Status copyEntry(const std::filesystem::path& source, const std::filesystem::path& rel, bool isFolder) {
        const std::filesystem::path target = appDir_ / rel;
        if (upperCaseName(fs::pathText(*rel.begin())) == upperCaseName(update::kInstallRecordFolder)) {
            return Error("the package writes into the update's own record: " + fs::pathText(target));
        }
        auto kind = entryKind(target);
        if (!kind) return kind.error();
        if (*kind == EntryKind::link) return linkError(target);
        if (*kind == EntryKind::other) return Error("not a file or folder: " + fs::pathText(target));
        if (isFolder) {
            if (*kind == EntryKind::folder) return {};
            if (*kind == EntryKind::missing) {
                if (auto st = record_.makingFolder(rel); !st) return st;
            }
            return fs::createDirs(target, 0755);  // a file in its place fails here, unchanged
        }
        if (*kind == EntryKind::missing) {
            if (auto st = record_.creatingFile(rel); !st) return st;
            return copyFileWithRetry(source, target, retry_);
        }
        if (*kind == EntryKind::file) {
            // A folder in the file's place is left to fail the copy below, with nothing to keep.
            auto kept = retryWhileInUse([&] { return record_.keepingOriginal(rel); }, retry_);
            if (!kept) return skipBusyUpdater(target, kept);
        }
        if (inWindowFolder(rel)) {
            auto first = copyFile(source, target);
            if (first || !isSharingViolation(first.error())) return first;
            auto moved = moveAside(target, rel);
            if (moved) return copyFile(source, target);
            logf(moved.error().message());
        }
        return skipBusyUpdater(target, copyFileWithRetry(source, target, retry_));
    }

    Status moveAside(const std::filesystem::path& target, const std::filesystem::path& rel) {
        auto name = freeAsideName(target);
        if (!name) return name.error();
        if (auto st = record_.movingAside(rel, *name); !st) return st;
        const std::filesystem::path aside = target.parent_path() / fs::pathFromText(*name);
        if (auto st = renameFile(target, aside); !st) return st;
        logf("in use, renamed aside: " + fs::pathText(aside));
        return {};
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

    const std::filesystem::path& tree_;
    const std::filesystem::path& appDir_;
    ChangeRecord& record_;
    const CopyRetry& retry_;
};

}  // namespace

Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target) {
    auto in = openForRead(source);
    if (!in) return in.error();
    File src(*in);
    auto out = createTruncated(target, 0644);
    if (!out) return out.error();
    File dst(*out);
    char buf[65536];
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof buf, src.get());
        if (n > 0 && std::fwrite(buf, 1, n, dst.get()) != n)
            return Error("write " + fs::pathText(target) + ": write failed");
        if (n < sizeof buf) {
            if (std::ferror(src.get())) return Error("read " + fs::pathText(source) + ": read failed");
            break;
        }
    }
    if (std::fflush(dst.get()) != 0) return Error("write " + fs::pathText(target) + ": write failed");
    return {};
}

Status copyFileWithRetry(const std::filesystem::path& source, const std::filesystem::path& target, const CopyRetry& retry) {
    return retryWhileInUse([&] { return copyFile(source, target); }, retry);
}

Status copyDir(const std::filesystem::path& tree, const std::filesystem::path& appDir, ChangeRecord& record,
               const CopyRetry& retry) {
    const std::filesystem::path window = appDir / kWindowFolder;
    if (auto kind = entryKind(window); kind && *kind == EntryKind::folder) removeAsideFiles(window);
    return Copier(tree, appDir, record, retry).walk({});
}

Status installTree(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry) {
    auto record = ChangeRecord::begin(appDir);
    if (!record) return record.error();
    Status st = copyDir(tree, appDir, *record, retry);
    if (st) st = record->commit();
    if (st) return st;
    if (auto undone = record->rollBack(retry); !undone) {
        return Error(st.error().message() + "; rollback incomplete: " + undone.error().message(), st.error().code());
    }
    return st;
}

}  // namespace zelk::updater
