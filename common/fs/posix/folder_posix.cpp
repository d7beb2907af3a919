// The folder is an open descriptor; every name is looked up in it with openat and friends, and
// none of them follows a link: O_NOFOLLOW on opens, AT_SYMLINK_NOFOLLOW on fstatat, and renameat
// and unlinkat act on the name itself. Opens also carry O_NONBLOCK, so a pipe planted under a
// file's name cannot hold the open; fstat then refuses it.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"

namespace zelk::fs {

struct Folder::Held {
    int fd = -1;
    ~Held() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
    return Error(op + " " + pathText(path) + ": " + std::strerror(err), err == ENOENT ? kNotFound : 0);
}

Error notPlain(const std::filesystem::path& path, const std::string& what) {
    return Error(pathText(path) + " " + what, kNotPlain);
}

// Closes the descriptor when the scope ends.
struct fdGuard {
    int fd;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Why an open of name in dirFd failed, in words: a link or something else where a file or folder
// was wanted reads better than "Too many levels of symbolic links".
Error openFailure(int dirFd, std::string_view name, const std::filesystem::path& full, int err) {
    struct stat st {};
    if ((err == ELOOP || err == ENOTDIR || err == EISDIR || err == ENXIO) &&
        ::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return notPlain(full, "is a link");
        if (S_ISDIR(st.st_mode)) return notPlain(full, "is a folder");
        return notPlain(full, "is not a regular file");
    }
    return sysError("open", full, err);
}

Result<int> openComponent(int dirFd, std::string_view name, bool create, unsigned mode, const std::filesystem::path& full) {
    const std::string n(name);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, n.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
        const bool made = ::mkdirat(dirFd, n.c_str(), mode & 0777) == 0;
        if (!made && errno != EEXIST) return sysError("mkdir", full, errno);
        fd = ::openat(dirFd, n.c_str(), kFlags);
        // The umask may have narrowed the mode; a folder made here gets exactly the one asked for.
        if (fd >= 0 && made) (void)::fchmod(fd, mode & 0777);
    }
    if (fd < 0) return openFailure(dirFd, name, full, errno);
    return fd;
}

Status checkName(std::string_view name, const std::filesystem::path& folder) {
    if (isPlainName(name)) return {};
    // Appended piece by piece: g++ 12 at -O3 takes "\"" + std::string(name) for an overlapping
    // copy (-Werror=restrict).
    std::string message = "\"";
    message.append(name);
    message.append("\" is not a plain name in ");
    message.append(pathText(folder));
    return Error(message);
}

// A regular file with one name, open with flags; never created through a link in its place.
Result<int> openFile(int dirFd, std::string_view name, int flags, unsigned mode, const std::filesystem::path& full) {
    const int fd = ::openat(dirFd, std::string(name).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 0777);
    if (fd < 0) return openFailure(dirFd, name, full, errno);
    fdGuard guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysError("stat", full, errno);
    if (!S_ISREG(st.st_mode)) return notPlain(full, "is not a regular file");
    if (st.st_nlink != 1) return notPlain(full, "has " + std::to_string(st.st_nlink) + " names");
    return guard.release();
}

Status writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("write", path, errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<std::string> readRange(int fd, uint64_t start, uint64_t count, const std::filesystem::path& path) {
    std::string data(static_cast<size_t>(count), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(start + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return sysError("read", path, errno);
        }
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<size_t>(got);
    }
    data.resize(done);
    return data;
}

// A new temporary file beside name holding data with exactly mode, flushed to disk.
Result<std::string> writeTemp(int dirFd, std::string_view name, std::string_view data, unsigned mode,
                              const std::filesystem::path& folder) {
    uint8_t rnd[kTempDigits];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string tmp = std::string(name) + std::string(kTempInfix);
    for (uint8_t b : rnd) tmp += "0123456789abcdef"[b & 0xF];
    const std::filesystem::path full = folder / tmp;
    const int fd = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(mode & 0777));
    if (fd < 0) return sysError("open", full, errno);
    Status st = writeAll(fd, data, full);
    // The umask may have narrowed the mode; the file gets exactly the one asked for.
    if (st && (::fchmod(fd, mode & 0777) != 0 || ::fsync(fd) != 0)) st = sysError("sync", full, errno);
    // Some file systems report a failed write-back only here.
    if (::close(fd) != 0 && st) st = sysError("close", full, errno);
    if (!st) {
        ::unlinkat(dirFd, tmp.c_str(), 0);
        return st.error();
    }
    return tmp;
}

}  // namespace

Result<Folder> Folder::open(const std::filesystem::path& root, const std::filesystem::path& rel, bool create,
                            unsigned mode) {
    if (rel.has_root_path()) return Error(pathText(rel) + " is not a relative path");
    const std::filesystem::path start = root.empty() ? std::filesystem::path(".") : root;
    fdGuard fd{::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0) return sysError("open", start, errno);
    std::filesystem::path path = root;
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty()) continue;  // a trailing separator
        if (auto st = checkName(name, path); !st) return st.error();
        path /= part;
        auto next = openComponent(fd.fd, name, create, mode, path);
        if (!next) return next.error();
        ::close(fd.fd);
        fd.fd = *next;
    }
    auto held = std::make_shared<Held>();
    held->fd = fd.release();
    return Folder(std::move(path), std::move(held));
}

Result<Folder> Folder::sub(std::string_view name, bool create, unsigned mode) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto fd = openComponent(held_->fd, name, create, mode, full);
    if (!fd) return fd.error();
    auto held = std::make_shared<Held>();
    held->fd = *fd;
    return Folder(full, std::move(held));
}

Result<Folder> Folder::subForUser(std::string_view name, unsigned mode) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::string n(name);
    const bool made = ::mkdirat(held_->fd, n.c_str(), mode & 0777) == 0;
    if (!made && errno != EEXIST) return sysError("mkdir", pathOf(name), errno);
    auto folder = sub(name);
    if (!folder || !made) return folder;
    // Made by this process, so its owner is the effective uid: handed to the real one, whose folder
    // it is. Through the open folder, never by name.
    if (::fchown(folder->held_->fd, ::getuid(), ::getgid()) != 0 || ::fchmod(folder->held_->fd, mode & 0777) != 0) {
        return sysError("hand over", pathOf(name), errno);
    }
    return folder;
}

Result<std::string> Folder::owner() const {
    struct stat st {};
    if (::fstat(held_->fd, &st) != 0) return sysError("stat", path_, errno);
    return std::to_string(st.st_uid);
}

Result<std::string> runningUser() { return std::to_string(::getuid()); }

Result<EntryInfo> Folder::stat(std::string_view name) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    struct stat st {};
    if (::fstatat(held_->fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EntryInfo{};
        return sysError("stat", pathOf(name), errno);
    }
    EntryInfo info;
    info.kind = S_ISREG(st.st_mode)   ? EntryKind::file
                : S_ISDIR(st.st_mode) ? EntryKind::folder
                : S_ISLNK(st.st_mode) ? EntryKind::link
                                      : EntryKind::other;
    info.size = static_cast<uint64_t>(st.st_size);
    info.links = static_cast<uint64_t>(st.st_nlink);
    return info;
}

Result<std::vector<std::string>> Folder::list() const {
    // A description of its own: readdir moves the offset, which a dup() would share.
    const int fd = ::openat(held_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path_, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return sysError("read folder", path_, err);
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

Result<std::string> Folder::read(std::string_view name, uint64_t maxBytes) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto fd = openFile(held_->fd, name, O_RDONLY, 0, full);
    if (!fd) return fd.error();
    const fdGuard guard{*fd};
    const Error tooLarge(pathText(full) + " is larger than " + std::to_string(maxBytes) + " bytes", kTooLarge);
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return sysError("stat", full, errno);
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge;
    // Read to the end, not to the size seen: the file may have grown since, past the cap too.
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(*fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysError("read", full, errno);
        }
        if (n == 0) return data;
        if (data.size() + static_cast<size_t>(n) > maxBytes) return tooLarge;
        data.append(buf, static_cast<size_t>(n));
    }
}

Result<std::string> Folder::readTail(std::string_view name, uint64_t n) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto fd = openFile(held_->fd, name, O_RDONLY, 0, full);
    if (!fd) return fd.error();
    const fdGuard guard{*fd};
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return sysError("stat", full, errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t start = size > n ? size - n : 0;
    return readRange(*fd, start, size - start, full);
}

Status Folder::writeAtomic(std::string_view name, std::string_view data, unsigned mode) const {
    if (auto st = checkName(name, path_); !st) return st;
    auto tmp = writeTemp(held_->fd, name, data, mode, path_);
    if (!tmp) return tmp.error();
    // renameat replaces the name itself: a link there is replaced, not followed.
    if (::renameat(held_->fd, tmp->c_str(), held_->fd, std::string(name).c_str()) != 0) {
        const int err = errno;
        ::unlinkat(held_->fd, tmp->c_str(), 0);
        return sysError("rename", pathOf(name), err);
    }
    // The new name is durable once the folder is; the file is in place either way.
    (void)::fsync(held_->fd);
    return {};
}

Result<bool> Folder::createAtomic(std::string_view name, std::string_view data, unsigned mode) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    auto tmp = writeTemp(held_->fd, name, data, mode, path_);
    if (!tmp) return tmp.error();
    // linkat fails with EEXIST instead of replacing what another process put there first.
    const int rc = ::linkat(held_->fd, tmp->c_str(), held_->fd, std::string(name).c_str(), 0);
    const int err = errno;
    ::unlinkat(held_->fd, tmp->c_str(), 0);
    if (rc != 0 && err == EEXIST) return false;
    if (rc != 0) return sysError("link", pathOf(name), err);
    (void)::fsync(held_->fd);
    return true;
}

Result<uint64_t> Folder::append(std::string_view name, std::string_view data, unsigned mode) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    const std::filesystem::path full = pathOf(name);
    auto fd = openFile(held_->fd, name, O_WRONLY | O_APPEND | O_CREAT, mode, full);
    if (!fd) return fd.error();
    const fdGuard guard{*fd};
    if (auto st = writeAll(*fd, data, full); !st) return st.error();
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return sysError("stat", full, errno);
    return static_cast<uint64_t>(st.st_size);
}

Status Folder::overwrite(std::string_view name, std::string_view data) const {
    if (auto st = checkName(name, path_); !st) return st;
    const std::filesystem::path full = pathOf(name);
    // Truncated only once it is known to be a plain file of this folder.
    auto fd = openFile(held_->fd, name, O_WRONLY, 0, full);
    if (!fd) return fd.error();
    const fdGuard guard{*fd};
    if (::ftruncate(*fd, 0) != 0) return sysError("truncate", full, errno);
    return writeAll(*fd, data, full);
}

Status Folder::truncate(std::string_view name) const { return overwrite(name, {}); }

Result<bool> Folder::rename(std::string_view from, std::string_view to, bool replace) const {
    if (auto st = checkName(from, path_); !st) return st.error();
    if (auto st = checkName(to, path_); !st) return st.error();
    auto info = stat(from);
    if (!info) return info.error();
    if (info->kind == EntryKind::missing) return sysError("rename", pathOf(from), ENOENT);
    if (info->kind != EntryKind::file) return notPlain(pathOf(from), "is not a regular file");
    const std::string f(from), t(to);
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(held_->fd, f.c_str(), held_->fd, t.c_str(), flags) != 0) {
        if (!replace && errno == EEXIST) return false;
        return sysError("rename", pathOf(from), errno);
    }
    (void)::fsync(held_->fd);
    return true;
}

Result<bool> Folder::remove(std::string_view name) const {
    if (auto st = checkName(name, path_); !st) return st.error();
    auto info = stat(name);
    if (!info) return info.error();
    if (info->kind == EntryKind::missing) return false;
    if (info->kind == EntryKind::folder) return notPlain(pathOf(name), "is a folder");
    if (::unlinkat(held_->fd, std::string(name).c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        return sysError("remove", pathOf(name), errno);
    }
    (void)::fsync(held_->fd);
    return true;
}

}  // namespace zelk::fs
