#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fs/files.h"
#include "core/logs/log_file_io.h"

namespace zelk::logs::fileio {
namespace {

Error sysError(const char* op, const std::filesystem::path& path, int err) {
    return Error(std::string(op) + " " + fs::pathText(path) + ": " + std::strerror(err));
}

// Closes the descriptor when the scope ends.
struct fdGuard {
    int fd;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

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

}  // namespace

Result<std::string> readTail(const std::filesystem::path& path, uint64_t n) {
    const fdGuard f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return sysError("open", path, errno);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t start = size > n ? size - n : 0;
    std::string data(static_cast<size_t>(size - start), '\0');
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::pread(f.fd, data.data() + done, data.size() - done, static_cast<off_t>(start + done));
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

Status overwrite(const std::filesystem::path& path, std::string_view data) {
    const fdGuard f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0) return sysError("open", path, errno);
    return writeAll(f.fd, data, path);
}

Status truncateExisting(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return sysError("open", path, errno);
    if (::close(fd) != 0) return sysError("close", path, errno);
    return {};
}

Result<uint64_t> append(const std::filesystem::path& path, std::string_view data) {
    const fdGuard f{::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
    if (f.fd < 0) return sysError("open", path, errno);
    if (auto st = writeAll(f.fd, data, path); !st) return st.error();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
    return static_cast<uint64_t>(st.st_size);
}

Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
    return {};
}

}  // namespace zelk::logs::fileio
