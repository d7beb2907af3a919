#include "rollback.h"

#include <cstring>
#include <memory>
#include <thread>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"
#include "unzip.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using Op = ChangeRecord::Entry::Op;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

constexpr std::string_view kKeptFolder = "files";
constexpr std::string_view kAsideSuffix = ".zelk-old";

const char* opName(Op op) {
    switch (op) {
    case Op::makeFolder: return "mkdir";
    case Op::createFile: return "create";
    case Op::replaceFile: return "replace";
    case Op::moveAside: return "aside";
    }
    return "";
}

std::optional<Op> opFromName(std::string_view name) {
    for (Op op : {Op::makeFolder, Op::createFile, Op::replaceFile, Op::moveAside}) {
        if (name == opName(op)) return op;
    }
    return std::nullopt;
}

std::vector<std::string> components(const std::filesystem::path& rel) {
    std::vector<std::string> out;
    for (const auto& c : rel) out.push_back(fs::pathText(c));
    return out;
}

std::filesystem::path below(const std::filesystem::path& root, const std::vector<std::string>& parts) {
    std::filesystem::path p = root;
    for (const auto& c : parts) p /= fs::pathFromText(c);
    return p;
}

bool isRecordFolder(std::string_view component) {
    return upperCaseName(component) == upperCaseName(update::kInstallRecordFolder);
}

// A path as the record holds it, refused when it could leave the folder or reach the record.
Result<std::vector<std::string>> recordedPath(std::string_view text) {
    auto parts = safeEntryPath(text);
    if (!parts || parts->empty() || isRecordFolder(parts->front())) return Error("bad path " + quote(text));
    return parts;
}

// A name the updater gives a file it renames aside: the file's own name and the suffix.
bool isAsideNameOf(std::string_view aside, std::string_view file) {
    auto parts = safeEntryPath(aside);
    return parts && parts->size() == 1 && startsWith(aside, std::string(file) + std::string(kAsideSuffix));
}

Result<bool> sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto fa = openForRead(a);
    if (!fa) return fa.error();
    File first(*fa);
    auto fb = openForRead(b);
    if (!fb) return fb.error();
    File second(*fb);
    char bufA[65536], bufB[65536];
    while (true) {
        const size_t na = std::fread(bufA, 1, sizeof bufA, first.get());
        const size_t nb = std::fread(bufB, 1, sizeof bufB, second.get());
        if (std::ferror(first.get()) || std::ferror(second.get())) return Error("read " + fs::pathText(a) + ": read failed");
        if (na != nb || std::memcmp(bufA, bufB, na) != 0) return false;
        if (na < sizeof bufA) return true;
    }
}

bool isEmptyFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    return std::filesystem::directory_iterator(folder, ec) == std::filesystem::directory_iterator() && !ec;
}

}  // namespace

Status retryWhileInUse(const std::function<Status()>& op, const CopyRetry& retry) {
    Status last = op();
    for (int attempt = 1; !last && isSharingViolation(last.error()); ++attempt) {
        std::this_thread::sleep_for(retry.delay);
        if (attempt >= retry.attempts) break;
        last = op();
    }
    return last;
}

std::string encodeChange(const ChangeRecord::Entry& entry) {
    std::string line = std::string(opName(entry.op)) + "\t" + join(entry.path, "/");
    if (entry.op == Op::moveAside) line += "\t" + entry.asideName;
    return line + "\n";
}

Result<std::vector<ChangeRecord::Entry>> parseChangeRecord(std::string_view text) {
    if (!startsWith(text, kChangeRecordHeader)) return Error("unreadable record: not a change record");
    text.remove_prefix(kChangeRecordHeader.size());
    std::vector<ChangeRecord::Entry> entries;
    size_t lineNo = 1;
    while (true) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) break;  // cut short before its change was made
        ++lineNo;
        const std::vector<std::string> fields = split(text.substr(0, end), "\t");
        text.remove_prefix(end + 1);
        const Error bad("unreadable record: line " + std::to_string(lineNo));
        const auto op = fields.empty() ? std::nullopt : opFromName(fields[0]);
        if (!op || fields.size() != (*op == Op::moveAside ? 3u : 2u)) return bad;
        auto path = recordedPath(fields[1]);
        if (!path) return bad;
        ChangeRecord::Entry entry{*op, std::move(*path), {}};
        if (*op == Op::moveAside) {
            if (!isAsideNameOf(fields[2], entry.path.back())) return bad;
            entry.asideName = fields[2];
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void removeTreeNoFollow(const std::filesystem::path& folder) {
    auto kind = entryKind(folder);
    if (!kind || *kind == EntryKind::missing) return;
    if (*kind != EntryKind::folder) {
        static_cast<void>(removeFile(folder));
        return;
    }
    std::vector<std::filesystem::path> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        children.push_back(it->path());
    }
    for (const auto& child : children) removeTreeNoFollow(child);
    static_cast<void>(removeFolder(folder));
}

Result<ChangeRecord> ChangeRecord::begin(const std::filesystem::path& appDir) {
    const std::filesystem::path folder = update::installRecordFolder(appDir);
    auto kind = entryKind(folder);
    if (!kind) return kind.error();
    if (*kind == EntryKind::link) return Error("link or junction in the program folder: " + fs::pathText(folder));
    if (*kind != EntryKind::missing && *kind != EntryKind::folder) {
        return Error("not a folder: " + fs::pathText(folder));
    }
    if (*kind == EntryKind::folder) {
        auto record = entryKind(update::installRecordPath(appDir));
        if (!record) return record.error();
        if (*record != EntryKind::missing) {
            return Error("the record of an earlier update is still there: " +
                         fs::pathText(update::installRecordPath(appDir)));
        }
        // What a finished run could not delete (a kept copy in use at the time).
        removeTreeNoFollow(folder);
    }
    if (auto st = fs::createDirs(folder, 0755); !st) return st.error();
    auto file = update::createInstallRecord(update::installRecordPath(appDir), kChangeRecordHeader);
    if (!file) return file.error();
    return ChangeRecord(appDir, std::move(*file));
}

Result<std::optional<ChangeRecord>> ChangeRecord::resume(const std::filesystem::path& appDir) {
    const std::filesystem::path folder = update::installRecordFolder(appDir);
    auto kind = entryKind(folder);
    if (!kind) return kind.error();
    if (*kind == EntryKind::missing) return std::optional<ChangeRecord>();
    if (*kind != EntryKind::folder) return Error("link or junction in the program folder: " + fs::pathText(folder));
    auto file = update::openInstallRecord(update::installRecordPath(appDir));
    if (!file) {
        if (file.error().code() == update::kRecordMissing) return std::optional<ChangeRecord>();
        return file.error();
    }
    auto text = file->readAll();
    if (!text) return text.error();
    auto entries = parseChangeRecord(*text);
    if (!entries) return entries.error();
    ChangeRecord record(appDir, std::move(*file));
    record.entries_ = std::move(*entries);
    return std::optional<ChangeRecord>(std::move(record));
}

std::filesystem::path ChangeRecord::target(const Entry& entry) const { return below(appDir_, entry.path); }

std::filesystem::path ChangeRecord::kept(const Entry& entry) const {
    return below(update::installRecordFolder(appDir_) / std::filesystem::path(kKeptFolder), entry.path);
}

Status ChangeRecord::add(Entry entry) {
    if (auto st = file_.append(encodeChange(entry)); !st) return st;
    entries_.push_back(std::move(entry));
    return {};
}

Status ChangeRecord::makingFolder(const std::filesystem::path& rel) { return add({Op::makeFolder, components(rel), {}}); }

Status ChangeRecord::creatingFile(const std::filesystem::path& rel) { return add({Op::createFile, components(rel), {}}); }

Status ChangeRecord::movingAside(const std::filesystem::path& rel, const std::string& asideName) {
    return add({Op::moveAside, components(rel), asideName});
}

Status ChangeRecord::keepingOriginal(const std::filesystem::path& rel) {
    Entry entry{Op::replaceFile, components(rel), {}};
    const std::filesystem::path source = target(entry);
    const std::filesystem::path copy = kept(entry);
    if (auto st = fs::createDirs(copy.parent_path(), 0755); !st) return st;
    // The copy is whole and on the disk before the record names it: the record never points at
    // half a file.
    auto in = openForRead(source);
    if (!in) return in.error();
    File src(*in);
    auto out = createTruncated(copy, 0644);
    if (!out) return out.error();
    File dst(*out);
    char buf[65536];
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof buf, src.get());
        if (n > 0 && std::fwrite(buf, 1, n, dst.get()) != n) return Error("write " + fs::pathText(copy) + ": write failed");
        if (n < sizeof buf) {
            if (std::ferror(src.get())) return Error("read " + fs::pathText(source) + ": read failed");
            break;
        }
    }
    if (auto st = copyPermissions(source, dst.get()); !st) return st;
    if (auto st = syncFile(dst.get(), copy); !st) return st;
    return add(std::move(entry));
}

Status ChangeRecord::commit() {
    if (auto st = file_.remove(); !st) return st;
    removeTreeNoFollow(update::installRecordFolder(appDir_));
    entries_.clear();
    return {};
}

Status ChangeRecord::undo(const Entry& entry, const CopyRetry& retry) {
    const std::filesystem::path path = target(entry);
    switch (entry.op) {
    case Op::makeFolder: {
        auto kind = entryKind(path);
        if (!kind) return kind.error();
        if (*kind == EntryKind::missing) return {};
        if (*kind != EntryKind::folder) return Error("put back " + fs::pathText(path) + ": not the folder it made");
        // Only what the install made is removed: anything another program put there since stays.
        if (!isEmptyFolder(path)) {
            logf("left in place, not empty: " + fs::pathText(path));
            return {};
        }
        return removeFolder(path);
    }
    case Op::createFile: {
        auto kind = entryKind(path);
        if (!kind) return kind.error();
        if (*kind == EntryKind::missing) return {};
        if (*kind != EntryKind::file) return Error("put back " + fs::pathText(path) + ": not the file it wrote");
        return retryWhileInUse([&] { return removeFile(path); }, retry);
    }
    case Op::replaceFile: {
        const std::filesystem::path copy = kept(entry);
        auto copyKind = entryKind(copy);
        if (!copyKind) return copyKind.error();
        if (*copyKind == EntryKind::missing) return {};  // put back already
        auto kind = entryKind(path);
        if (!kind) return kind.error();
        if (*kind == EntryKind::file) {
            // Never overwritten (a copy that failed at its first attempt), or put back from
            // aside: the kept copy is not needed.
            auto same = sameBytes(path, copy);
            if (!same) return same.error();
            if (*same) return removeFile(copy);
        } else if (*kind != EntryKind::missing) {
            return Error("put back " + fs::pathText(path) + ": not the file it wrote");
        }
        return retryWhileInUse([&] { return renameFile(copy, path); }, retry);
    }
    case Op::moveAside: {
        const std::filesystem::path aside = path.parent_path() / fs::pathFromText(entry.asideName);
        auto kind = entryKind(aside);
        if (!kind) return kind.error();
        if (*kind == EntryKind::missing) return {};
        if (*kind != EntryKind::file) return Error("put back " + fs::pathText(aside) + ": not the file it moved");
        // The file may still run (the update window): renaming a running program is allowed.
        return retryWhileInUse([&] { return renameFile(aside, path); }, retry);
    }
    }
    return {};
}

Status ChangeRecord::rollBack(const CopyRetry& retry) {
    Status first;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (auto st = undo(*it, retry); !st) {
            logf("rollback: " + st.error().message());
            if (first) first = st;
        }
    }
    if (!first) return first;
    if (auto st = file_.remove(); !st) return st;
    removeTreeNoFollow(update::installRecordFolder(appDir_));
    entries_.clear();
    return {};
}

}  // namespace zelk::updater
