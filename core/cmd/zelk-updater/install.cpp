#include "install.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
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

Status moveAside(const std::filesystem::path& target) {
    std::error_code ec;
    for (int n = 0; n < 10; ++n) {
        std::filesystem::path aside = target;
        aside += n == 0 ? std::string(kAsideSuffix) : std::string(kAsideSuffix) + "-" + std::to_string(n);
        // One left by a run whose window still ran it: removed now, or the next name taken.
        if (std::filesystem::exists(aside, ec) && !std::filesystem::remove(aside, ec)) continue;
        std::filesystem::rename(target, aside, ec);
        if (!ec) {
            logf("in use, renamed aside: " + fs::pathText(aside));
            return {};
        }
        return Error("rename " + fs::pathText(target) + ": " + ec.message());
    }
    return Error("rename " + fs::pathText(target) + ": no free name beside it");
}

// Files renamed aside by earlier runs, whose windows have ended since; one still in use stays.
void removeAsideFiles(const std::filesystem::path& appDir) {
    std::error_code ec;
    const std::filesystem::path folder = appDir / kWindowFolder;
    std::vector<std::filesystem::path> old;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && isAside(it->path())) old.push_back(it->path());
    }
    for (const auto& file : old) std::filesystem::remove(file, ec);
}

Status copyEntry(const std::filesystem::path& source, const std::filesystem::path& target, bool isFolder, bool windowFile,
                 const CopyRetry& retry) {
    if (isFolder) return fs::createDirs(target, 0755);
    if (auto st = fs::createDirs(target.parent_path(), 0755); !st) return st;
    if (windowFile) {
        auto first = copyFile(source, target);
        if (first || !isSharingViolation(first.error())) return first;
        auto moved = moveAside(target);
        if (moved) return copyFile(source, target);
        logf(moved.error().message());
    }
    auto st = copyFileWithRetry(source, target, retry);
    if (!st && equalFoldAscii(fs::pathText(target.filename()), "zelk-updater.exe") && isSharingViolation(st.error())) {
        logf("skip updater overwrite: " + st.error().message());
        return {};
    }
    return st;
}

// Depth-first, the entries of each folder in order of their names (as Windows lists them
// sorted, so the order does not depend on the file system).
Status walk(const std::filesystem::path& tree, const std::filesystem::path& rel, const std::filesystem::path& appDir,
            const CopyRetry& retry) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (auto it = std::filesystem::directory_iterator(tree / rel, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) return Error("read " + fs::pathText(tree / rel) + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        const std::filesystem::path childRel = rel / entry.path().filename();
        const bool isFolder = entry.is_directory(ec);
        const bool windowFile = inWindowFolder(childRel);
        if (auto st = copyEntry(entry.path(), appDir / childRel, isFolder, windowFile, retry); !st) return st;
        if (isFolder) {
            if (auto st = walk(tree, childRel, appDir, retry); !st) return st;
        }
    }
    return {};
}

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
    Status last;
    for (int attempt = 0; attempt < retry.attempts; ++attempt) {
        last = copyFile(source, target);
        if (last || !isSharingViolation(last.error())) return last;
        std::this_thread::sleep_for(retry.delay);
    }
    return last;
}

Status copyDir(const std::filesystem::path& tree, const std::filesystem::path& appDir, const CopyRetry& retry) {
    removeAsideFiles(appDir);
    return walk(tree, {}, appDir, retry);
}

}  // namespace zelk::updater
