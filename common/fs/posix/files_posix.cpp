#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/base/random.h"
#include "common/fs/files.h"

namespace zelk::fs {
namespace {

Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
    return Error(op + " " + pathText(path) + ": " + std::strerror(err), err == ENOENT ? kNotFound : 0);
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return sysError("read", path, err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

namespace {

// Writes data to a new temporary file beside path, with exactly mode, flushed to disk.
Result<std::filesystem::path> writeTemp(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    uint8_t rnd[6];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    static_assert(sizeof rnd == kTempDigits);
    std::string suffix(kTempInfix);
    for (uint8_t b : rnd) suffix += "0123456789abcdef"[b & 0xF];
    std::filesystem::path tmp = path.string() + suffix;

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) return sysError("open", tmp, errno);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return sysError("write", tmp, err);
        }
        done += static_cast<size_t>(n);
    }
    // The umask may have narrowed the mode; the file gets exactly the one asked for.
    if (::fchmod(fd, mode & 0777) != 0 || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return sysError("sync", tmp, err);
    }
    // Some file systems report a failed write-back only here.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return sysError("close", tmp, err);
    }
    return tmp;
}

// A rename or link is durable only once the folder holding the name is on disk too. By then
// the new file is in place and readers see it, so a failure here is no failed write: the
// name is as durable as the file system can make it.
void syncFolder(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto tmp = writeTemp(path, data, mode);
    if (!tmp) return tmp.error();
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp->c_str());
        return sysError("rename", path, err);
    }
    syncFolder(path);
    return {};
}

Result<bool> createFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto tmp = writeTemp(path, data, mode);
    if (!tmp) return tmp.error();
    // link() fails with EEXIST instead of replacing what another process put there first.
    const int rc = ::link(tmp->c_str(), path.c_str());
    const int err = errno;
    ::unlink(tmp->c_str());
    if (rc != 0 && err == EEXIST) return false;
    if (rc != 0) return sysError("link", path, err);
    syncFolder(path);
    return true;
}

Result<bool> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // link() refuses a name that exists; the old name goes only once the new one holds the file.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return sysError("link", to, errno);
    }
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return sysError("unlink", from, err);
    }
    syncFolder(to);
    return true;
}

Status createPrivateDir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0) return sysError("mkdir", path, errno);
    // The umask can only have narrowed the mode; this states it in full.
    if (::chmod(path.c_str(), 0700) != 0) {
        const int err = errno;
        ::rmdir(path.c_str());
        return sysError("chmod", path, err);
    }
    return {};
}

std::filesystem::path systemTempFolder() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

}  // namespace zelk::fs
