#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include <locale.h>
#include <wctype.h>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "platform.h"

namespace zelk::updater {
namespace {

Error sysError(const std::string& op, const std::filesystem::path& path, int err) {
    return Error(op + " " + fs::pathText(path) + ": " + std::strerror(err), err);
}

Result<std::FILE*> openWith(const std::filesystem::path& path, int flags, unsigned mode, const char* fmode, const char* op) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return sysError(op, path, errno);
    std::FILE* f = ::fdopen(fd, fmode);
    if (!f) {
        const int err = errno;
        ::close(fd);
        return sysError(op, path, err);
    }
    return f;
}

}  // namespace

std::string upperCaseName(std::string_view utf8) {
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    std::string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // One UTF-8 sequence; a byte that starts none is kept as it is.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > utf8.size()) {
            out += utf8[i++];
            continue;
        }
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        const uint32_t up = unicode != static_cast<locale_t>(nullptr)
                                ? static_cast<uint32_t>(::towupper_l(static_cast<wint_t>(cp), unicode))
                                : (cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
        appendUtf8(out, up);
        i += len;
    }
    return out;
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::filesystem::path> trustFileOverride() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (!file || !*file) return std::nullopt;
    return std::filesystem::path(file);
}

void keepRunningWithoutReader() { std::signal(SIGPIPE, SIG_IGN); }

void writeStdout(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

Result<std::FILE*> openForRead(const std::filesystem::path& path) { return openWith(path, O_RDONLY, 0, "rb", "open"); }

Result<std::FILE*> createTruncated(const std::filesystem::path& path, unsigned mode) {
    return openWith(path, O_RDWR | O_CREAT | O_TRUNC, mode, "w+b", "open");
}

Result<std::FILE*> createUnshared(const std::filesystem::path& path) { return createTruncated(path, 0600); }

bool isSharingViolation(const Error& error) { return error.code() == ETXTBSY; }

Result<EntryKind> entryKind(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
        return sysError("stat", path, errno);
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from, errno);
    return {};
}

Status removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

Status removeFolder(const std::filesystem::path& path) {
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    return {};
}

Status syncFile(std::FILE* file, const std::filesystem::path& path) {
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return sysError("sync", path, errno);
    return {};
}

Status copyPermissions(const std::filesystem::path& source, std::FILE* target) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return sysError("stat", source, errno);
    if (::fchmod(::fileno(target), st.st_mode & 07777) != 0) return sysError("chmod", source, errno);
    return {};
}

}  // namespace zelk::updater
