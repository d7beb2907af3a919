// The record's lock on Linux: an exclusive flock() on its open file, which the kernel drops when
// the process ends, however it ends. The record is opened relative to its open folder, never
// through a link.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/update/folder_internal.h"
#include "common/update/install_record.h"
#include "common/update/install_record_internal.h"
#include "common/update/posix/folder_posix.h"

namespace zelk::update {
namespace {

const std::string kName(kInstallRecordName);

Error recordError(const std::string& op, const std::filesystem::path& path, int err) {
    if (err == EWOULDBLOCK) return Error(op + " " + fs::pathText(path) + ": in use by another update", kRecordInUse);
    Error e = posix::sysError(op, path, err);
    return Error(e.message(), err == ENOENT ? kRecordMissing : err);
}

Status writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return recordError("write", path, n < 0 ? errno : EIO);
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return recordError("sync", path, errno);
    return {};
}

// A file without a name yet in the folder (O_TMPFILE), or, where the file system has none, a
// new file under a fresh name that is unlinked again once linked in as the record.
struct Unnamed {
    int fd = -1;
    std::string freshName;  // empty for an O_TMPFILE file
};

Result<Unnamed> createUnnamed(int dirfd, const std::filesystem::path& folder) {
    const int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) return Unnamed{fd, {}};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return recordError("create", folder / kName, errno);
    uint8_t rnd[6];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string fresh = kName + ".new-";
    for (uint8_t b : rnd) fresh += "0123456789abcdef"[b & 0xF];
    const int named = ::openat(dirfd, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (named < 0) return recordError("create", folder / fresh, errno);
    return Unnamed{named, fresh};
}

Status linkIn(int dirfd, const Unnamed& file, const std::filesystem::path& path) {
    int rc = 0;
    if (file.freshName.empty()) {
        // The documented way to give an O_TMPFILE file a name without CAP_DAC_READ_SEARCH.
        const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
        rc = ::linkat(AT_FDCWD, self.c_str(), dirfd, kName.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = ::linkat(dirfd, file.freshName.c_str(), dirfd, kName.c_str(), 0);
    }
    return rc == 0 ? Status{} : Status(recordError("create", path, errno));
}

}  // namespace

void InstallRecordFile::close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    if (folder_ != -1) ::close(static_cast<int>(folder_));
    handle_ = -1;
    folder_ = -1;
}

Status InstallRecordFile::append(std::string_view text) {
    if (::lseek(static_cast<int>(handle_), 0, SEEK_END) < 0) return recordError("seek", path_, errno);
    return writeAll(static_cast<int>(handle_), text, path_);
}

Result<std::string> InstallRecordFile::readAll() {
    const int fd = static_cast<int>(handle_);
    if (::lseek(fd, 0, SEEK_SET) < 0) return recordError("seek", path_, errno);
    std::string data;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return recordError("read", path_, errno);
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

Status InstallRecordFile::remove() {
    if (auto st = fileOpHook(FileOp::removeFile, path_); !st) return st;
    const int dirfd = static_cast<int>(folder_);
    if (::unlinkat(dirfd, kName.c_str(), 0) != 0 && errno != ENOENT) return recordError("remove", path_, errno);
    // The removal is on the disk before anything the record protected is cleared.
    if (::fsync(dirfd) != 0) return recordError("sync", path_.parent_path(), errno);
    close();
    return {};
}

Result<InstallRecordFile> createInstallRecord(const Folder& recordFolder, std::string_view header) {
    const int dirfd = static_cast<int>(recordFolder.native());
    const std::filesystem::path path = recordFolder.pathOf(kName);
    auto unnamed = createUnnamed(dirfd, recordFolder.path());
    if (!unnamed) return unnamed.error();
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = unnamed->fd;
    record.folder_ = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    Status st;
    if (record.folder_ < 0) {
        st = recordError("open", recordFolder.path(), errno);
    } else if (::flock(unnamed->fd, LOCK_EX | LOCK_NB) != 0) {
        st = recordError("lock", path, errno);
    } else if (st = writeAll(unnamed->fd, header, path); st) {
        st = linkIn(dirfd, *unnamed, path);
    }
    if (!unnamed->freshName.empty()) ::unlinkat(dirfd, unnamed->freshName.c_str(), 0);
    if (!st) return st.error();
    if (::fsync(dirfd) != 0) return recordError("sync", recordFolder.path(), errno);
    return record;
}

Result<InstallRecordFile> openInstallRecord(const Folder& recordFolder) {
    const int dirfd = static_cast<int>(recordFolder.native());
    const std::filesystem::path path = recordFolder.pathOf(kName);
    const int fd = ::openat(dirfd, kName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        Error e = posix::openError("open", dirfd, path, kName.c_str(), errno);
        if (e.code() == ENOENT) return Error(e.message(), kRecordMissing);
        return e;
    }
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = fd;
    record.folder_ = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (record.folder_ < 0) return recordError("open", recordFolder.path(), errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return recordError("lock", path, errno);
    ::fcntl(fd, F_SETFL, 0);
    return record;
}

RecordLook lookAtRecord(const Folder& recordFolder) {
    // Read access and a shared lock are enough to tell: an update holds the exclusive one.
    const int fd = ::openat(static_cast<int>(recordFolder.native()), kName.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? RecordLook::missing : RecordLook::unreadable;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held ? RecordLook::held : RecordLook::free;
}

}  // namespace zelk::update
