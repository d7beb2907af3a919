#pragma once
// The changes an install makes to the application folder, each written to the install record
// (and flushed to the disk) before it is made, and their undoing. A copy of every file that is
// overwritten is kept in the record's folder until the install has succeeded; a failure, or the
// next run after one that died half way, puts every recorded change back, newest first.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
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

class ChangeRecord {
public:
    // The record of a new install. A record folder left by an earlier run (without a record in
    // it) is cleared first; a link in its place, or a record still there, refuses the install.
    static Result<ChangeRecord> begin(const std::filesystem::path& appDir);
    // Takes over the record of an install that ended half way; nullopt when there is none.
    // Fails when a running update holds it or it cannot be read.
    static Result<std::optional<ChangeRecord>> resume(const std::filesystem::path& appDir);

    // Each names a path inside the application folder and is recorded before the change is made.
    Status makingFolder(const std::filesystem::path& rel);
    Status creatingFile(const std::filesystem::path& rel);
    // Keeps a copy of the file as it is now (same bytes and permissions, on the disk) before it
    // is overwritten.
    Status keepingOriginal(const std::filesystem::path& rel);
    // The file is about to be renamed to asideName in its own folder.
    Status movingAside(const std::filesystem::path& rel, const std::string& asideName);

    // The install is complete: the record goes first, then the kept copies.
    Status commit();
    // Puts back every recorded change, newest first, each once only (the undoing may itself be
    // cut short and run again). A step that fails leaves the record in place for the next run;
    // the first failure is the result.
    Status rollBack(const CopyRetry& retry);

    // How many changes are recorded.
    size_t size() const { return entries_.size(); }

    struct Entry {
        enum class Op { makeFolder, createFile, replaceFile, moveAside };
        Op op;
        std::vector<std::string> path;  // components below the application folder
        std::string asideName;
    };

private:
    ChangeRecord(std::filesystem::path appDir, update::InstallRecordFile file)
        : appDir_(std::move(appDir)), file_(std::move(file)) {}
    Status add(Entry entry);
    Status undo(const Entry& entry, const CopyRetry& retry);
    std::filesystem::path target(const Entry& entry) const;
    std::filesystem::path kept(const Entry& entry) const;

    std::filesystem::path appDir_;
    update::InstallRecordFile file_;
    std::vector<Entry> entries_;
};

// The record's text: a first line naming the format, then one line per change. A last line
// without its line feed was cut short by the end of the run before its change was made, and
// is left out. Refused: another first line, an unknown change, a path that leaves the folder.
Result<std::vector<ChangeRecord::Entry>> parseChangeRecord(std::string_view text);
std::string encodeChange(const ChangeRecord::Entry& entry);
inline constexpr std::string_view kChangeRecordHeader = "zelk-update change record 1\n";

// Deletes a folder and everything below it without following any link inside (a link is
// removed itself). Failures are ignored; what stays is cleared by a later run.
void removeTreeNoFollow(const std::filesystem::path& folder);

}  // namespace zelk::updater
