// The record's lock on Linux: an exclusive flock() on its open file, which the kernel drops when
// the process ends, however it ends.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/update/install_record.h"

namespace zelk::update {
namespace {

Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
    const int code = err == ENOENT ? kRecordMissing : err == EWOULDBLOCK ? kRecordInUse : 0;
    const std::string cause = code == kRecordInUse ? "in use by another update" : std::strerror(err);
    return Error(op + " " + fs::pathText(path) + ": " + cause, code);
}

Status writeAll(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return sysError("write", path, errno);
        text.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd) != 0) return sysError("sync", path, errno);
    return {};
}

// The folder's own entry for a new name reaches the disk too.
void syncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void InstallRecordFile::close() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

Status InstallRecordFile::append(std::string_view text) {
    if (::lseek(static_cast<int>(handle_), 0, SEEK_END) < 0) return sysError("seek", path_, errno);
    return writeAll(static_cast<int>(handle_), text, path_);
}

Result<std::string> InstallRecordFile::readAll() {
    const int fd = static_cast<int>(handle_);
    if (::lseek(fd, 0, SEEK_SET) < 0) return sysError("seek", path_, errno);
    std::string data;
    char buf[16384];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return sysError("read", path_, errno);
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

Status InstallRecordFile::remove() {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return sysError("remove", path_, errno);
    syncFolder(path_.parent_path());
    close();
    return {};
}

Result<InstallRecordFile> createInstallRecord(const std::filesystem::path& path, std::string_view header) {
    // Written and locked under a name of its own, then linked in under the record's name: a
    // reader finds either no record or a whole, locked one.
    uint8_t rnd[6];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string suffix = ".new-";
    for (uint8_t b : rnd) suffix += "0123456789abcdef"[b & 0xF];
    const std::filesystem::path fresh = path.string() + suffix;
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return sysError("create", fresh, errno);
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = fd;
    Status st;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        st = sysError("lock", fresh, errno);
    } else if (st = writeAll(fd, header, fresh); st) {
        if (::link(fresh.c_str(), path.c_str()) != 0) st = sysError("create", path, errno);
    }
    ::unlink(fresh.c_str());
    if (!st) return st.error();
    syncFolder(path.parent_path());
    return record;
}

Result<InstallRecordFile> openInstallRecord(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return sysError("open", path, errno);
    InstallRecordFile record;
    record.path_ = path;
    record.handle_ = fd;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return sysError("lock", path, errno);
    return record;
}

InstallRecordState installRecordState(const std::filesystem::path& appDir) {
    // Read access and a shared lock are enough to tell: an update holds the exclusive one.
    const std::filesystem::path path = installRecordPath(appDir);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? InstallRecordState::none : InstallRecordState::interrupted;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held ? InstallRecordState::inUse : InstallRecordState::interrupted;
}

}  // namespace zelk::update
