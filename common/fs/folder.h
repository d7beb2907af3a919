#pragma once
// Files in folders that a user-level process may change, reached without following links. The
// elevated programs touch such a folder (the user's data folder, the app's files, the machine
// folder before it is known to be sound) only through a Folder: it is opened from a known root one
// component at a time, and no component below the root may be a symbolic link, a junction or any
// other reparse point. A file in it is opened without following a link in its place and must be a
// regular file with one name (a hard link to someone else's file has two); a new file is written
// beside its name and renamed over it inside the folder, so nothing is ever written through a name
// a user could have pointed elsewhere.
//
// Linux: the folder is an open descriptor; openat per component with O_NOFOLLOW | O_DIRECTORY,
// O_NOFOLLOW on files, fstat checks, renameat/unlinkat within the open folder (neither follows a
// link) and fsync of the folder after a rename.
// Windows: every component from the root is opened with CreateFileW and
// FILE_FLAG_OPEN_REPARSE_POINT and held open without delete sharing (so it cannot be renamed or
// replaced while in use); FILE_ATTRIBUTE_REPARSE_POINT is refused on each; a file must show one link
// (GetFileInformationByHandle), and GetFinalPathNameByHandleW of every handle must be the path
// intended, which no junction or object-manager link swapped in meanwhile can fake. Renames and
// deletions go through the file's own handle (SetFileInformationByHandle).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::fs {

// Error code of a name that is a link, a junction, a folder where a file was asked for (or the
// reverse), a device or pipe, or a file with more than one name.
inline constexpr int kNotPlain = 40;
// Error code of a file larger than the read allows.
inline constexpr int kTooLarge = 27;

enum class EntryKind { missing, file, folder, link, other };

struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    uint64_t size = 0;
    uint64_t links = 0;
};

class Folder {
public:
    Folder() = default;

    // root is taken as the system finds it (a known folder: APPDATA, ProgramData, the program's
    // folder); each component of rel below it must be a real folder. With create, missing folders
    // are made (mode on Linux; on Windows they inherit their parent's access list). rel must be
    // relative and hold no "." or "..".
    static Result<Folder> open(const std::filesystem::path& root, const std::filesystem::path& rel, bool create = false,
                               unsigned mode = 0700);
    // The folder of file below root: open(root, file's folder relative to root). file must lie
    // below root.
    static Result<Folder> openParentOf(const std::filesystem::path& root, const std::filesystem::path& file,
                                       bool create = false, unsigned mode = 0700);

    bool isOpen() const { return held_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path pathOf(std::string_view name) const { return path_ / std::filesystem::path(name); }

    // A folder inside this one, under the same rules.
    Result<Folder> sub(std::string_view name, bool create = false, unsigned mode = 0700) const;
    // A folder inside this one that belongs to the user this process runs for (runningUser()):
    // when missing it is made with that user as its owner (Linux: the real uid and gid, mode;
    // Windows: the token's user given as owner at creation, the list inherited), never the
    // Administrators an elevated token would make owner. An existing one is opened as sub() does.
    Result<Folder> subForUser(std::string_view name, unsigned mode = 0700) const;

    // Who owns this folder, read from the open folder itself: the uid in decimal on Linux, the
    // owner's SID ("S-1-5-21-...") on Windows.
    Result<std::string> owner() const;

    // What the name is, without following it.
    Result<EntryInfo> stat(std::string_view name) const;
    // The names in the folder, "." and ".." left out.
    Result<std::vector<std::string>> list() const;

    // The whole file; kNotFound when missing, kTooLarge beyond maxBytes.
    Result<std::string> read(std::string_view name, uint64_t maxBytes) const;
    // The last n bytes of the file (all of it when shorter).
    Result<std::string> readTail(std::string_view name, uint64_t n) const;

    // Writes data to a new temporary file in this folder (named as fs::writeFileAtomic names
    // them), flushes it and renames it over name, then flushes the folder.
    Status writeAtomic(std::string_view name, std::string_view data, unsigned mode = 0600) const;
    // As writeAtomic, but a name that exists stays as it is: false then.
    Result<bool> createAtomic(std::string_view name, std::string_view data, unsigned mode = 0600) const;
    // Appends at the file's end, creating it with mode when missing; the size afterwards. Other
    // handles may read, rename or delete the file meanwhile.
    Result<uint64_t> append(std::string_view name, std::string_view data, unsigned mode = 0600) const;
    // Replaces an existing file's content in place (the file keeps its identity, so a writer holding
    // it open goes on appending to it). kNotFound when missing; nothing is created.
    Status overwrite(std::string_view name, std::string_view data) const;
    // Cuts an existing file to zero length; kNotFound when missing; nothing is created.
    Status truncate(std::string_view name) const;
    // Renames within this folder. Without replace, false when to exists (from stays). A link at
    // to is replaced, never followed; from must be a plain file.
    Result<bool> rename(std::string_view from, std::string_view to, bool replace) const;
    // Removes the name itself: a file, or a link or junction (its target stays as it is). False
    // when missing; a real folder is refused.
    Result<bool> remove(std::string_view name) const;

    struct Held;

private:
    Folder(std::filesystem::path path, std::shared_ptr<const Held> held) : path_(std::move(path)), held_(std::move(held)) {}

    std::filesystem::path path_;
    std::shared_ptr<const Held> held_;
};

// The user this process acts for, in the form owner() gives: on Windows the token's user (both
// halves of a split administrator token have it, the elevated one too); on Linux the real uid. The
// stand-in models the elevated half of a user's token as a process whose real uid is that user's
// and whose effective uid is root (a set-user-ID start): what it makes in the user's folders
// belongs to the real uid, and a plain root process acts for root.
Result<std::string> runningUser();

// A name a Folder accepts: one component, not "." or "..", without separators, and (so an NTFS
// alternate stream is never named) without ':'.
bool isPlainName(std::string_view name);

// Removes from the folder the temporary files that atomic writes of the named files left behind;
// every other name stays. Returns how many were removed.
Result<size_t> removeAtomicWriteTemps(const Folder& folder, const std::vector<std::string>& targets);

}  // namespace zelk::fs
