#pragma once
// The changes an install makes to the application folder, each written to the install record
// (and flushed to the disk) before it is made, and their undoing. A replaced file is never
// written through: the new one is written under a fresh name beside it, the old one is moved
// into the record's folder (or, for the update window's files, renamed aside in its own folder)
// and the new one renamed into its place. A failure, or the next run after one that died half
// way, puts every recorded change back, newest first. Every path is walked one component at a
// time without following a link (common/update/folder.h), in the program folder and among the
// kept files alike.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/update/folder.h"
#include "common/update/install_record.h"

namespace zelk::updater {

// How long a file that another program holds open is waited for.
struct CopyRetry {
    int attempts = 60;
    std::chrono::milliseconds delay{500};
};

// Runs op until it succeeds, fails for another reason than a file in use, or the attempts are
// spent (waiting the delay after each failed one); gives its last outcome.
Status retryWhileInUse(const std::function<Status()>& op, const CopyRetry& retry);

// Path components below the application folder.
using RelPath = std::vector<std::string>;

class ChangeRecord {
public:
    // The record of a new install in the open application folder. A record folder left by an
    // earlier run without a record in it is cleared first; a link in its place, or a record
    // still there, refuses the install.
    static Result<ChangeRecord> begin(const update::Folder& app);
    // Takes over what an install that ended half way left: its record, or only its record
    // folder (a clean-up cut short after the record was gone); nullopt when there is neither.
    // Fails when a running update holds the record or it cannot be read.
    static Result<std::optional<ChangeRecord>> resume(const update::Folder& app);

    // Each is recorded before the change is made.
    Status makingFolder(const RelPath& rel);
    Status creatingFile(const RelPath& rel);
    // The new file is written as fresh beside rel; the old one then goes to the kept files.
    Status replacingFile(const RelPath& rel, const std::string& fresh);
    // The same for a file that may be running (the update window's): the old one is renamed to
    // aside in its own folder.
    Status movingAside(const RelPath& rel, const std::string& aside, const std::string& fresh);

    // The folder of the kept files for the files of the folder parent (below the application
    // folder), made as needed.
    Result<update::Folder> keptFolder(const RelPath& parent);

    // The install is complete (every file and folder already flushed to the disk): the record
    // goes first, then the kept files and what was renamed aside (a file still in use stays for
    // the next run).
    Status commit();
    // Puts back every recorded change, newest first, each once only (the undoing may itself be
    // cut short and run again); with nothing recorded, only clears the record's folder. Every
    // path is checked first: one with a link in any component refuses the whole record and
    // nothing is changed. A step that fails leaves the record in place, with a note for the app
    // (update::kRollbackFailureName); the first failure is the result.
    Status rollBack(const CopyRetry& retry);

    // How many changes are recorded.
    size_t size() const { return entries_.size(); }
    // False when only a record folder without its record was found.
    bool hasRecord() const { return file_.isOpen(); }

    struct Entry {
        enum class Op { makeFolder, createFile, replaceFile, moveAside };
        Op op;
        RelPath path;
        std::string asideName;  // moveAside
        std::string freshName;  // replaceFile, moveAside; empty in records of the first format
    };

private:
    ChangeRecord(const update::Folder& app, update::Folder records, update::InstallRecordFile file)
        : app_(&app), records_(std::move(records)), file_(std::move(file)) {}
    Status add(Entry entry);
    Status checkPaths() const;
    Status undo(const Entry& entry, const CopyRetry& retry);
    Status clearRecordFolder();

    const update::Folder* app_;
    update::Folder records_;
    update::InstallRecordFile file_;
    std::vector<Entry> entries_;
};

// The record's text: a first line naming the format, then one line per change. A last line
// without its line feed was cut short by the end of the run before its change was made, and
// is left out. Refused: another first line, an unknown change, a path that leaves the folder or
// reaches the record's own, a fresh or aside name that is not the file's own name with the
// updater's suffix. Records of the first format (no fresh names) are read too.
Result<std::vector<ChangeRecord::Entry>> parseChangeRecord(std::string_view text);
std::string encodeChange(const ChangeRecord::Entry& entry);
inline constexpr std::string_view kChangeRecordHeader = "zelk-update change record 2\n";
inline constexpr std::string_view kChangeRecordHeaderV1 = "zelk-update change record 1\n";

// Suffixes of the names the updater gives files beside the one they replace.
inline constexpr std::string_view kFreshSuffix = ".zelk-new-";
inline constexpr std::string_view kAsideSuffix = ".zelk-old";

// The error for a link met in the program folder.
Error linkError(const std::filesystem::path& path);

// Leaves the note of a rollback that could not finish beside its record, so the app starts and
// says the program folder needs repair instead of handing it over again at every start; the
// next update tries again. Nothing when the record's folder cannot be opened.
void noteRollbackFailure(const update::Folder& app, const std::string& message);

}  // namespace zelk::updater
