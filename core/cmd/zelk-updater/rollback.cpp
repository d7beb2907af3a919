#include "rollback.h"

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
using update::EntryType;
using update::Folder;

constexpr std::string_view kKeptFolder = "files";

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

bool isRecordFolder(std::string_view component) {
    return upperCaseName(component) == upperCaseName(update::kInstallRecordFolder);
}

// A path as the record holds it, refused when it could leave the folder or reach the record.
Result<RelPath> recordedPath(std::string_view text) {
    auto parts = safeEntryPath(text);
    if (!parts || parts->empty() || isRecordFolder(parts->front())) return Error("bad path " + quote(text));
    return parts;
}

// A name the updater gives a file beside the one it replaces: the file's own name and the
// suffix, one plain component.
bool isNameBeside(std::string_view name, std::string_view file, std::string_view suffix) {
    auto parts = safeEntryPath(name);
    return parts && parts->size() == 1 && parts->front() == name &&
           startsWith(name, std::string(file) + std::string(suffix));
}

Error refusedLink(const Error& e, const std::filesystem::path& path) {
    return e.code() == update::kLinkRefused ? linkError(path) : e;
}

// The folder that holds a path's last component, walked from root without following a link.
// folder is null when a component is missing or is not a folder: nothing of the path is there.
struct Parent {
    std::unique_ptr<Folder> owned;
    const Folder* folder = nullptr;
};

Result<Parent> parentOf(const Folder& root, const RelPath& rel) {
    Parent parent;
    parent.folder = &root;
    for (size_t i = 0; i + 1 < rel.size(); ++i) {
        auto type = parent.folder->type(rel[i]);
        if (!type) return type.error();
        if (*type == EntryType::link) return linkError(parent.folder->pathOf(rel[i]));
        if (*type != EntryType::folder) return Parent{};
        auto next = parent.folder->openFolder(rel[i]);
        if (!next) return refusedLink(next.error(), parent.folder->pathOf(rel[i]));
        parent.owned = std::make_unique<Folder>(std::move(*next));
        parent.folder = parent.owned.get();
    }
    return parent;
}

// The entry's names in its folder that must not be links: the file or folder itself, and the
// fresh and aside names beside it.
Status checkNames(const Folder& folder, const ChangeRecord::Entry& entry) {
    for (const std::string* name : {&entry.path.back(), &entry.asideName, &entry.freshName}) {
        if (name->empty()) continue;
        auto type = folder.type(*name);
        if (!type) return type.error();
        if (*type == EntryType::link) return linkError(folder.pathOf(*name));
    }
    return {};
}

Result<bool> isEmptyFolder(const Folder& parent, const std::string& name) {
    auto folder = parent.openFolder(name);
    if (!folder) return folder.error();
    auto names = folder->list();
    if (!names) return names.error();
    return names->empty();
}

// Removes a fresh file an install wrote beside the one it replaces (a link itself, never what
// it names).
Status removeFresh(const Folder& folder, const std::string& fresh) {
    if (fresh.empty()) return {};
    auto type = folder.type(fresh);
    if (!type) return type.error();
    if (*type == EntryType::missing) return {};
    if (*type == EntryType::folder)
        return Error("put back " + fs::pathText(folder.pathOf(fresh)) + ": not the file it wrote");
    return folder.removeFile(fresh);
}

}  // namespace

Error linkError(const std::filesystem::path& path) {
    return Error("link or junction in the program folder: " + fs::pathText(path) + " (an update follows no links)",
                 update::kLinkRefused);
}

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
    if (entry.op == Op::replaceFile || entry.op == Op::moveAside) line += "\t" + entry.freshName;
    return line + "\n";
}

Result<std::vector<ChangeRecord::Entry>> parseChangeRecord(std::string_view text) {
    const bool firstFormat = startsWith(text, kChangeRecordHeaderV1);
    if (!firstFormat && !startsWith(text, kChangeRecordHeader)) return Error("unreadable record: not a change record");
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
        if (!op) return bad;
        const size_t fresh = firstFormat || *op == Op::makeFolder || *op == Op::createFile ? 0 : 1;
        if (fields.size() != (*op == Op::moveAside ? 3u : 2u) + fresh) return bad;
        auto path = recordedPath(fields[1]);
        if (!path) return bad;
        ChangeRecord::Entry entry{*op, std::move(*path), {}, {}};
        if (*op == Op::moveAside) {
            if (!isNameBeside(fields[2], entry.path.back(), kAsideSuffix)) return bad;
            entry.asideName = fields[2];
        }
        if (fresh) {
            if (!isNameBeside(fields.back(), entry.path.back(), kFreshSuffix)) return bad;
            entry.freshName = fields.back();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<ChangeRecord> ChangeRecord::begin(const Folder& app) {
    const std::string name(update::kInstallRecordFolder);
    auto type = app.type(name);
    if (!type) return type.error();
    if (*type == EntryType::link) return linkError(app.pathOf(name));
    if (*type != EntryType::missing && *type != EntryType::folder)
        return Error("not a folder: " + fs::pathText(app.pathOf(name)));
    if (*type == EntryType::missing) {
        if (auto st = app.makeFolder(name); !st) return st.error();
    }
    auto records = app.openFolder(name);
    if (!records) return refusedLink(records.error(), app.pathOf(name));
    if (*type == EntryType::folder) {
        const std::string recordName(update::kInstallRecordName);
        auto record = records->type(recordName);
        if (!record) return record.error();
        if (*record != EntryType::missing) {
            return Error("the record of an earlier update is still there: " + fs::pathText(records->pathOf(recordName)));
        }
        // What a finished run could not delete (a kept file in use then), or a clean-up cut
        // short: what stays is left to a later run, but never a note of a failed rollback, which
        // would mark the new record as one that cannot be put back.
        auto names = records->list();
        if (!names) return names.error();
        for (const auto& child : *names) {
            if (auto st = update::removeTree(*records, child); !st) logf("left for a later run: " + st.error().message());
        }
        if (auto note = records->type(update::kRollbackFailureName); !note || *note != EntryType::missing) {
            return Error("cannot remove " + fs::pathText(records->pathOf(update::kRollbackFailureName)));
        }
    }
    auto file = update::createInstallRecord(*records, kChangeRecordHeader);
    if (!file) return file.error();
    // The record's folder is on the disk in the program folder before anything else there
    // changes: a file system that keeps no order between folders could otherwise come back from
    // a power cut with changed files and no record of them.
    if (auto st = app.sync(); !st) {
        static_cast<void>(file->remove());
        return st.error();
    }
    return ChangeRecord(app, std::move(*records), std::move(*file));
}

Result<std::optional<ChangeRecord>> ChangeRecord::resume(const Folder& app) {
    const std::string name(update::kInstallRecordFolder);
    auto type = app.type(name);
    if (!type) return type.error();
    if (*type == EntryType::missing) return std::optional<ChangeRecord>();
    if (*type == EntryType::link) return linkError(app.pathOf(name));
    if (*type != EntryType::folder) return Error("not a folder: " + fs::pathText(app.pathOf(name)));
    auto records = app.openFolder(name);
    if (!records) return refusedLink(records.error(), app.pathOf(name));
    auto file = update::openInstallRecord(*records);
    if (!file) {
        if (file.error().code() == update::kLinkRefused) return linkError(records->pathOf(update::kInstallRecordName));
        if (file.error().code() != update::kRecordMissing) return file.error();
        return std::optional<ChangeRecord>(ChangeRecord(app, std::move(*records), {}));
    }
    auto text = file->readAll();
    if (!text) return text.error();
    auto entries = parseChangeRecord(*text);
    if (!entries) return entries.error();
    ChangeRecord record(app, std::move(*records), std::move(*file));
    record.entries_ = std::move(*entries);
    return std::optional<ChangeRecord>(std::move(record));
}

Status ChangeRecord::add(Entry entry) {
    if (auto st = file_.append(encodeChange(entry)); !st) return st;
    entries_.push_back(std::move(entry));
    return {};
}

Status ChangeRecord::makingFolder(const RelPath& rel) { return add({Op::makeFolder, rel, {}, {}}); }

Status ChangeRecord::creatingFile(const RelPath& rel) { return add({Op::createFile, rel, {}, {}}); }

Status ChangeRecord::replacingFile(const RelPath& rel, const std::string& fresh) {
    return add({Op::replaceFile, rel, {}, fresh});
}

Status ChangeRecord::movingAside(const RelPath& rel, const std::string& aside, const std::string& fresh) {
    return add({Op::moveAside, rel, aside, fresh});
}

Result<Folder> ChangeRecord::keptFolder(const RelPath& parent) {
    RelPath parts{std::string(kKeptFolder)};
    parts.insert(parts.end(), parent.begin(), parent.end());
    Folder folder;
    const Folder* at = &records_;
    for (const auto& part : parts) {
        auto type = at->type(part);
        if (!type) return type.error();
        if (*type == EntryType::missing) {
            if (auto st = at->makeFolder(part); !st) return st.error();
            // Its name in its parent on the disk before a kept file is moved into it.
            if (auto st = at->sync(); !st) return st.error();
        }
        auto next = at->openFolder(part);
        if (!next) return refusedLink(next.error(), at->pathOf(part));
        folder = std::move(*next);
        at = &folder;
    }
    return folder;
}

Status ChangeRecord::clearRecordFolder() {
    records_ = Folder();
    const std::string name(update::kInstallRecordFolder);
    if (auto st = update::removeTree(*app_, name); !st) return st;
    return app_->sync();
}

Status ChangeRecord::commit() {
    if (auto st = file_.remove(); !st) return st;
    // The update window's files renamed aside while it ran; one still running stays for the next
    // update, which removes it.
    for (const auto& entry : entries_) {
        if (entry.op != Op::moveAside) continue;
        auto parent = parentOf(*app_, entry.path);
        if (!parent || !parent->folder) continue;
        if (auto st = parent->folder->removeFile(entry.asideName); !st)
            logf("left for the next update: " + st.error().message());
    }
    entries_.clear();
    if (auto st = clearRecordFolder(); !st) logf("clean-up left for the next run: " + st.error().message());
    return {};
}

Status ChangeRecord::checkPaths() const {
    for (const auto& entry : entries_) {
        auto parent = parentOf(*app_, entry.path);
        if (!parent) return parent.error();
        if (parent->folder) {
            if (auto st = checkNames(*parent->folder, entry); !st) return st;
        }
        if (entry.op != Op::replaceFile) continue;
        RelPath kept{std::string(kKeptFolder)};
        kept.insert(kept.end(), entry.path.begin(), entry.path.end());
        auto keptParent = parentOf(records_, kept);
        if (!keptParent) return keptParent.error();
        if (!keptParent->folder) continue;
        auto type = keptParent->folder->type(entry.path.back());
        if (!type) return type.error();
        if (*type == EntryType::link) return linkError(keptParent->folder->pathOf(entry.path.back()));
    }
    return {};
}

Status ChangeRecord::undo(const Entry& entry, const CopyRetry& retry) {
    auto parent = parentOf(*app_, entry.path);
    if (!parent) return parent.error();
    const std::string& name = entry.path.back();
    if (!parent->folder) return {};  // nothing of it is there
    const Folder& folder = *parent->folder;
    auto done = [&](Status st) { return st ? folder.sync() : st; };
    switch (entry.op) {
    case Op::makeFolder: {
        auto type = folder.type(name);
        if (!type) return type.error();
        if (*type == EntryType::missing) return {};
        if (*type != EntryType::folder)
            return Error("put back " + fs::pathText(folder.pathOf(name)) + ": not the folder it made");
        // Only what the install made is removed: anything another program put there since stays.
        auto empty = isEmptyFolder(folder, name);
        if (!empty) return refusedLink(empty.error(), folder.pathOf(name));
        if (!*empty) {
            logf("left in place, not empty: " + fs::pathText(folder.pathOf(name)));
            return {};
        }
        return done(folder.removeFolder(name));
    }
    case Op::createFile: {
        auto type = folder.type(name);
        if (!type) return type.error();
        if (*type == EntryType::missing) return {};
        if (*type != EntryType::file)
            return Error("put back " + fs::pathText(folder.pathOf(name)) + ": not the file it wrote");
        return done(retryWhileInUse([&] { return folder.removeFile(name); }, retry));
    }
    case Op::replaceFile: {
        if (auto st = removeFresh(folder, entry.freshName); !st) return st;
        RelPath kept{std::string(kKeptFolder)};
        kept.insert(kept.end(), entry.path.begin(), entry.path.end());
        auto keptParent = parentOf(records_, kept);
        if (!keptParent) return keptParent.error();
        if (!keptParent->folder) return done({});
        auto type = keptParent->folder->type(name);
        if (!type) return type.error();
        if (*type == EntryType::missing) return done({});  // never moved, or put back already
        if (*type != EntryType::file) {
            return Error("put back " + fs::pathText(keptParent->folder->pathOf(name)) + ": not the file it kept");
        }
        return done(retryWhileInUse([&] { return keptParent->folder->rename(name, folder, name); }, retry));
    }
    case Op::moveAside: {
        if (auto st = removeFresh(folder, entry.freshName); !st) return st;
        auto type = folder.type(entry.asideName);
        if (!type) return type.error();
        if (*type == EntryType::missing) return done({});
        if (*type != EntryType::file) {
            return Error("put back " + fs::pathText(folder.pathOf(entry.asideName)) + ": not the file it moved");
        }
        // The file may still run (the update window): renaming a running program is allowed.
        return done(retryWhileInUse([&] { return folder.rename(entry.asideName, folder, name); }, retry));
    }
    }
    return {};
}

Status ChangeRecord::rollBack(const CopyRetry& retry) {
    // The whole record is checked before anything is put back.
    if (auto st = checkPaths(); !st) return st;
    Status first;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (auto st = undo(*it, retry); !st) {
            logf("rollback: " + st.error().message());
            if (first) first = st;
        }
    }
    if (!first) return first;
    if (file_.isOpen()) {
        if (auto st = file_.remove(); !st) return st;
    }
    entries_.clear();
    if (auto st = clearRecordFolder(); !st) return Error::wrap("clean-up", st.error());
    return {};
}

void noteRollbackFailure(const Folder& app, const std::string& message) {
    auto records = app.openFolder(update::kInstallRecordFolder);
    if (!records) return;
    if (auto st = update::writeRollbackFailure(*records, message); !st)
        logf("note of the failed rollback: " + st.error().message());
}

}  // namespace zelk::updater
