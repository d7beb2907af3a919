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

}  // namespace zelk::updater
