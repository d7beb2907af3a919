#pragma once
// The record an install keeps in the program folder while it changes files there. The updater
// writes each change into it before making it, so an install that ends half way (a failure, a
// crash, a power loss, kill -9) leaves what is needed to put the previous files back. The
// updater holds the record locked while it works; a record that nobody holds belongs to an
// install that ended before it finished. The updater reads and writes records; the app only
// asks whether one waits to be put back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::update {

// Below the program folder: the record file and the copies of the files the install replaces.
inline constexpr std::string_view kInstallRecordFolder = ".zelk-rollback";
inline constexpr std::string_view kInstallRecordName = "record";
// Beside the record: written by the updater when it could not put an install back, so the app
// starts (and says the program folder needs repair) instead of handing the folder over again
// at every start. The next update tries the rollback again.
inline constexpr std::string_view kRollbackFailureName = "rollback-failed";

std::filesystem::path installRecordFolder(const std::filesystem::path& appDir);
std::filesystem::path installRecordPath(const std::filesystem::path& appDir);

// Error codes of the record operations.
inline constexpr int kRecordMissing = 2;
inline constexpr int kRecordInUse = 16;

// The record file, open and locked by this process while the object lives; the lock also ends
// with the process, however it ends. Windows: opened without write or delete sharing; here an
// exclusive flock().
class InstallRecordFile {
public:
    InstallRecordFile() = default;
    InstallRecordFile(InstallRecordFile&& other) noexcept;
    InstallRecordFile& operator=(InstallRecordFile&& other) noexcept;
    InstallRecordFile(const InstallRecordFile&) = delete;
    InstallRecordFile& operator=(const InstallRecordFile&) = delete;
    ~InstallRecordFile();

    bool isOpen() const;
    const std::filesystem::path& path() const { return path_; }

    // Appends the text and flushes it to the disk before returning.
    Status append(std::string_view text);
    // The whole file as it is now.
    Result<std::string> readAll();
    // Deletes the record while still holding it, so no other process ever finds it unlocked
    // on the way, then closes it.
    Status remove();

private:
    friend Result<InstallRecordFile> createInstallRecord(const Folder&, std::string_view);
    friend Result<InstallRecordFile> openInstallRecord(const Folder&);
    void close();

    std::filesystem::path path_;
    intptr_t handle_ = -1;  // the file descriptor on Linux, the HANDLE on Windows
    intptr_t folder_ = -1;  // Linux: the record folder's descriptor, for unlinkat() and fsync()
};

// A new record in the record folder that holds header, whole and locked from the moment its
// name exists (no other process can catch it unlocked or short); fails when a record exists
// already. Linux: written as an O_TMPFILE file and linked in.
Result<InstallRecordFile> createInstallRecord(const Folder& recordFolder, std::string_view header);

// The existing record, locked: kRecordMissing when there is none, kRecordInUse when another
// process holds it. A link in its place is refused (kLinkRefused).
Result<InstallRecordFile> openInstallRecord(const Folder& recordFolder);

enum class InstallRecordState {
    none,         // no record folder (or something other than a folder in its place, never ours)
    interrupted,  // a record nobody holds, or a record folder without its record (a clean-up
                  // cut short): the updater has work to finish
    inUse,        // a running update holds the record
    needsRepair,  // the updater could not put the record back (kRollbackFailureName)
};
// Looks without changing anything, without write access and without following a link: the
// program folder's record folder and the record in it. A record that cannot be opened at all
// counts as interrupted, so the updater gets to say why. A record folder whose clean-up failed
// (a failure note, no record) is none: the folder holds the new program, and the next update
// clears it.
InstallRecordState installRecordState(const std::filesystem::path& appDir);

// The note of a rollback the updater could not finish (its first line, at most 1000 bytes),
// or empty when there is none.
std::string rollbackFailure(const std::filesystem::path& appDir);
// Writes that note into the record folder under a fresh name and renames it into place.
Status writeRollbackFailure(const Folder& recordFolder, std::string_view text);

}  // namespace zelk::update
