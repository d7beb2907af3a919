#pragma once
// Folders opened without following links. Every operation names one entry of a folder that is
// already open, so a path is walked one component at a time and a link, junction or other
// reparse point met on the way is seen and refused, never followed, even when it is swapped in
// while the walk goes on. The updater changes the program folder only through these, and the
// app looks at the install record through them.
//
// Linux: openat() with O_NOFOLLOW (and O_DIRECTORY for folders) per component, mkdirat,
// renameat, unlinkat, fsync on the folder's descriptor. Windows: NtCreateFile relative to the
// open folder's handle with FILE_OPEN_REPARSE_POINT (the reparse point itself is opened, and
// refused), renames through NtSetInformationFile(FileRenameInformation) with the target folder's
// handle as root, deletes through FileDispositionInfo on a handle opened the same way.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::update {

// Error code (Error::code()) of an operation refused because a link, junction or other reparse
// point stands where a file or folder was to be. Other failures keep the system's code (errno
// on Linux, GetLastError() on Windows), so a caller can tell a file in use.
inline constexpr int kLinkRefused = -1001;

// What a name in a folder is, the name itself looked at (a link is a link, whatever it names).
// Devices, pipes and sockets are other.
enum class EntryType { missing, file, folder, link, other };

// The mutating operations, as the hook below sees them.
enum class FileOp { createFile, makeFolder, rename, removeFile, removeFolder, syncFile, syncFolder };

// Tests only: called before each mutating operation with the path it acts on (for a rename, the
// source); an error it returns is the operation's result and nothing is done. Null: none.
using FileOpHook = std::function<Status(FileOp op, const std::filesystem::path& path)>;
void setFileOpHook(FileOpHook hook);

// An open file.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool isOpen() const { return handle_ != -1; }
    const std::filesystem::path& path() const { return path_; }

    // Up to size bytes; 0 at the end of the file.
    Result<size_t> read(char* buffer, size_t size);
    Status write(std::string_view data);
    // Flushes what was written down to the disk.
    Status sync();
    // Hands the open file over to a C stream opened with mode ("rb", "w+b", ...); empty after.
    Result<std::FILE*> release(const char* mode);
    void close();

private:
    friend class Folder;
    File(std::filesystem::path path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

    std::filesystem::path path_;
    intptr_t handle_ = -1;  // the descriptor on Linux, the HANDLE on Windows
};

enum class FolderAccess { read, write };

class Folder {
public:
    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    // The folder at path, reached the way the system resolves the path; a link in the place of
    // the folder itself is refused. Folders opened from it get the same access.
    static Result<Folder> open(const std::filesystem::path& path, FolderAccess access);

    bool isOpen() const { return handle_ != -1; }
    const std::filesystem::path& path() const { return path_; }
    // The path of an entry, for messages.
    std::filesystem::path pathOf(std::string_view name) const;

    // name: one component, never "", "." or "..", nor a separator; anything else is refused.
    Result<EntryType> type(std::string_view name) const;
    // The folder name, which must be a folder (kLinkRefused for a link).
    Result<Folder> openFolder(std::string_view name) const;
    // A new folder (mode on Linux); one that exists already fails.
    Status makeFolder(std::string_view name, unsigned mode = 0755) const;
    // An existing regular file, for reading; a link is refused (kLinkRefused).
    Result<File> openFile(std::string_view name) const;
    // A new file (never an existing one, nor through a link), for reading and writing; other
    // programs may only read it (or, on Windows, rename it: this process may rename it while it
    // writes) while it is open.
    Result<File> createFile(std::string_view name, unsigned mode) const;
    // Renames the entry from to toName in folder to (the same volume), replacing a file or link
    // of that name (the name itself, never what a link names).
    Status rename(std::string_view from, const Folder& to, std::string_view toName) const;
    // Gives the open file target the permission bits of the file name (Linux; Windows files take
    // the access list their folder passes on, so nothing is done there).
    Status copyModeTo(std::string_view name, File& target) const;
    // Deletes a file, or a link itself; a missing name is no error.
    Status removeFile(std::string_view name) const;
    // Deletes an empty folder; a missing name is no error; a link is refused.
    Status removeFolder(std::string_view name) const;
    // Flushes the folder's own entries (new, renamed and removed names) down to the disk.
    Status sync() const;
    // The names in the folder, without "." and "..".
    Result<std::vector<std::string>> list() const;

    // A new folder (mode on Linux), opened and held against removal by other processes while
    // this object lives, with no moment between its creation and the hold. Linux: flock(LOCK_EX)
    // on it, taken under a lock of this folder that removeTreeUnlessHeld takes too; Windows: the
    // handle NtCreateFile gives as it creates the folder, without delete sharing.
    Result<Folder> makeHeldFolder(std::string_view name, unsigned mode) const;
    // As makeHeldFolder, for a folder that only the administrators may change, in a folder that
    // only they may change (the machine folder): Windows: owner Administrators and a protected
    // access list of SYSTEM and the Administrators alone (the machine folder's own), given as the
    // folder is created, so no default owner of the token (which a policy may make the user) ever
    // holds it; Linux, the stand-in: mode 0700, this process's user (root) standing for them.
    Result<Folder> makeAdminFolder(std::string_view name) const;
    // Deletes the folder name with everything below it (as removeTree), unless a process holds
    // it (above): false then, and nothing is deleted.
    Result<bool> removeTreeUnlessHeld(std::string_view name) const;

    // Linux: the folder is owned by this process's user and no other user may write to it; an
    // error names the fault. Windows: nothing to check (the temporary folder, the one place this
    // serves, is the user's own).
    Status checkOwnPrivate() const;

    // The descriptor or HANDLE, for code of this library that opens files in particular ways.
    intptr_t native() const { return handle_; }

private:
    Folder(std::filesystem::path path, intptr_t handle, FolderAccess access)
        : path_(std::move(path)), handle_(handle), access_(access) {}
    void close();

    std::filesystem::path path_;
    intptr_t handle_ = -1;  // the descriptor on Linux, the HANDLE on Windows
    FolderAccess access_ = FolderAccess::read;
};

// Checks one path component: not empty, ".", "..", and without "/" or "\" (or NUL).
Status checkComponent(std::string_view name);

// The folder that parts (components) name below root, each opened without following a link; a
// link met is refused (kLinkRefused), a missing component keeps the system's code.
Result<Folder> openBelow(const Folder& root, const std::vector<std::string>& parts);

// Deletes name and, for a folder, everything below it, following no link (a link is deleted
// itself). The first failure is the result; what could be deleted is gone.
Status removeTree(const Folder& parent, std::string_view name);

}  // namespace zelk::update
