// The folder is opened with O_NOFOLLOW | O_DIRECTORY and the file in it by openat with
// O_NOFOLLOW: a symbolic link as either fails (ELOOP, ENOTDIR), and the file read is the one that
// was checked. O_NONBLOCK keeps a FIFO put in its place from blocking the open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/services/no_follow_read.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Error failed(const std::filesystem::path& p, int err) {
    if (err == ELOOP || err == ENOTDIR) return Error(fs::pathText(p) + " is a link or lies behind one");
    return Error(fs::pathText(p) + ": " + std::strerror(err));
}

}  // namespace

Result<std::optional<std::string>> readRegularFileNoFollow(const std::filesystem::path& path, size_t cap) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (dir.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failed(folder, errno);
    }
    Fd file{::openat(dir.fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return failed(path, errno);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return failed(path, errno);
    if (!S_ISREG(st.st_mode)) return Error(fs::pathText(path) + " is not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > cap) return Error(fs::pathText(path) + " is too large");
    std::string data;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(path, errno);
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        // It may have grown since fstat.
        if (data.size() > cap) return Error(fs::pathText(path) + " is too large");
    }
    return std::optional<std::string>(std::move(data));
}

}  // namespace zelk::app
