// Folders without following links on Linux: each name is opened with openat() relative to the
// open folder, O_NOFOLLOW refusing a link in its place (ELOOP), O_DIRECTORY a non-folder
// (ENOTDIR); renames and deletes are renameat() and unlinkat() on the two open folders.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/fs/files.h"
#include "common/update/folder.h"
#include "common/update/folder_internal.h"
#include "common/update/posix/folder_posix.h"

namespace zelk::update {
namespace {

int fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

namespace posix {

Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
    return Error(op + " " + fs::pathText(path) + ": " + std::strerror(err), err);
}

Error linkRefused(const std::filesystem::path& path) {
    return Error("link or junction in the way: " + fs::pathText(path) + " (it is not followed)", kLinkRefused);
}

// After a refused open: a link in the name's place names the refusal; any other error keeps the
// system's code.
Error openError(const std::string& op, int dirfd, const std::filesystem::path& path, const char* name, int err) {
    if (err == ELOOP || err == ENOTDIR || err == EISDIR) {
        struct stat st;
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return linkRefused(path);
    }
    return sysError(op, path, err);
}

}  // namespace posix

using posix::openError;
using posix::sysError;

File::File(File&& other) noexcept : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File::~File() { close(); }

void File::close() {
    if (handle_ != -1) ::close(fd(handle_));
    handle_ = -1;
}

Result<size_t> File::read(char* buffer, size_t size) {
    while (true) {
        const ssize_t n = ::read(fd(handle_), buffer, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return sysError("read", path_, errno);
    }
}

Status File::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd(handle_), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return sysError("write", path_, n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status File::sync() {
    if (auto st = fileOpHook(FileOp::syncFile, path_); !st) return st;
    if (::fsync(fd(handle_)) != 0) return sysError("sync", path_, errno);
    return {};
}

Result<std::FILE*> File::release(const char* mode) {
    std::FILE* f = ::fdopen(fd(handle_), mode);
    if (!f) return sysError("open", path_, errno);
    handle_ = -1;
    return f;
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), access_(other.access_) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
        access_ = other.access_;
    }
    return *this;
}

Folder::~Folder() { close(); }

void Folder::close() {
    // A lock taken on the folder goes with its descriptor.
    if (handle_ != -1) ::close(fd(handle_));
    handle_ = -1;
}

Result<Folder> Folder::open(const std::filesystem::path& path, FolderAccess access) {
    const int f = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) {
        struct stat st;
        if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return posix::linkRefused(path);
        }
        return sysError("open", path, errno);
    }
    return Folder(path, f, access);
}

Result<EntryType> Folder::type(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    const std::string n(name);
    struct stat st;
    if (::fstatat(fd(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryType::missing;
        return sysError("stat", pathOf(name), errno);
    }
    if (S_ISLNK(st.st_mode)) return EntryType::link;
    if (S_ISDIR(st.st_mode)) return EntryType::folder;
    if (S_ISREG(st.st_mode)) return EntryType::file;
    return EntryType::other;
}

Result<Folder> Folder::openFolder(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    const std::string n(name);
    const int f = ::openat(fd(handle_), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f < 0) return openError("open", fd(handle_), pathOf(name), n.c_str(), errno);
    return Folder(pathOf(name), f, access_);
}

Status Folder::makeFolder(std::string_view name, unsigned mode) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::makeFolder, pathOf(name)); !st) return st;
    const std::string n(name);
    if (::mkdirat(fd(handle_), n.c_str(), mode) != 0) return sysError("mkdir", pathOf(name), errno);
    return {};
}

Result<File> Folder::openFile(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st.error();
    const std::string n(name);
    const int f = ::openat(fd(handle_), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return openError("open", fd(handle_), pathOf(name), n.c_str(), errno);
    File file(pathOf(name), f);
    struct stat st;
    if (::fstat(f, &st) != 0) return sysError("stat", file.path(), errno);
    if (!S_ISREG(st.st_mode)) return sysError("open", file.path(), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    // O_NONBLOCK only kept a FIFO in the name's place from blocking the open.
    ::fcntl(f, F_SETFL, 0);
    return file;
}

Result<File> Folder::createFile(std::string_view name, unsigned mode) const {
    if (auto st = checkComponent(name); !st) return st.error();
    if (auto st = fileOpHook(FileOp::createFile, pathOf(name)); !st) return st.error();
    const std::string n(name);
    const int f = ::openat(fd(handle_), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f < 0) return openError("create", fd(handle_), pathOf(name), n.c_str(), errno);
    return File(pathOf(name), f);
}

Status Folder::rename(std::string_view from, const Folder& to, std::string_view toName) const {
    if (auto st = checkComponent(from); !st) return st;
    if (auto st = checkComponent(toName); !st) return st;
    if (auto st = fileOpHook(FileOp::rename, pathOf(from)); !st) return st;
    const std::string a(from), b(toName);
    // renameat() moves the names themselves: a link at either end is moved or replaced, never
    // followed.
    if (::renameat(fd(handle_), a.c_str(), fd(to.handle_), b.c_str()) != 0) return sysError("rename", pathOf(from), errno);
    return {};
}

Status Folder::copyModeTo(std::string_view name, File& target) const {
    if (auto st = checkComponent(name); !st) return st;
    const std::string n(name);
    struct stat st;
    if (::fstatat(fd(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", pathOf(name), errno);
    if (::fchmod(fd(target.handle_), st.st_mode & 07777) != 0) return sysError("chmod", target.path(), errno);
    return {};
}

Status Folder::removeFile(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::removeFile, pathOf(name)); !st) return st;
    const std::string n(name);
    if (::unlinkat(fd(handle_), n.c_str(), 0) != 0 && errno != ENOENT) return sysError("remove", pathOf(name), errno);
    return {};
}

Status Folder::removeFolder(std::string_view name) const {
    if (auto st = checkComponent(name); !st) return st;
    if (auto st = fileOpHook(FileOp::removeFolder, pathOf(name)); !st) return st;
    const std::string n(name);
    if (::unlinkat(fd(handle_), n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    const int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::fstatat(fd(handle_), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return posix::linkRefused(pathOf(name));
    }
    return sysError("remove", pathOf(name), err);
}

Status Folder::sync() const {
    if (auto st = fileOpHook(FileOp::syncFolder, path_); !st) return st;
    if (::fsync(fd(handle_)) != 0) return sysError("sync", path_, errno);
    return {};
}

Result<std::vector<std::string>> Folder::list() const {
    // A descriptor of its own: readdir moves the one it reads.
    const int copy = ::openat(fd(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return sysError("read", path_, errno);
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int err = errno;
        ::close(copy);
        return sysError("read", path_, err);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return sysError("read", path_, err);
    return names;
}

Status Folder::checkOwnPrivate() const {
    struct stat st;
    if (::fstat(fd(handle_), &st) != 0) return sysError("stat", path_, errno);
    if (st.st_uid != ::geteuid()) return Error("not this user's own folder: " + fs::pathText(path_));
    if ((st.st_mode & 022) != 0) return Error("others may write to the folder: " + fs::pathText(path_));
    return {};
}

namespace {

// The lock of a folder that holds run folders, taken while one is made and locked, or looked at
// and removed, so a new folder is never taken for the remains of a run that ended.
class FlockGuard {
public:
    explicit FlockGuard(int f) : fd_(f) { locked_ = ::flock(fd_, LOCK_EX) == 0; }
    ~FlockGuard() {
        if (locked_) ::flock(fd_, LOCK_UN);
    }
    FlockGuard(const FlockGuard&) = delete;
    FlockGuard& operator=(const FlockGuard&) = delete;
    bool locked() const { return locked_; }

private:
    int fd_;
    bool locked_ = false;
};

}  // namespace

Result<Folder> Folder::makeHeldFolder(std::string_view name, unsigned mode) const {
    FlockGuard parent(fd(handle_));
    if (!parent.locked()) return sysError("lock", path_, errno);
    if (auto st = makeFolder(name, mode); !st) return st.error();
    auto made = openFolder(name);
    if (!made) return made.error();
    if (::flock(fd(made->handle_), LOCK_EX | LOCK_NB) != 0) return sysError("lock", made->path(), errno);
    return made;
}

Result<Folder> Folder::makeAdminFolder(std::string_view name) const { return makeHeldFolder(name, 0700); }

Result<bool> Folder::removeTreeUnlessHeld(std::string_view name) const {
    FlockGuard parent(fd(handle_));
    if (!parent.locked()) return sysError("lock", path_, errno);
    auto child = openFolder(name);
    if (!child) return child.error();
    if (::flock(fd(child->handle_), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        return sysError("lock", child->path(), errno);
    }
    if (auto st = removeTree(*this, name); !st) return st.error();
    return true;
}

}  // namespace zelk::update
