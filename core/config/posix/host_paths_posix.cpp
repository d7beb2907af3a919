#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "core/config/host_paths.h"

namespace zelk::config {

std::optional<std::filesystem::path> appDataFolder() {
    const char* v = std::getenv("APPDATA");
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::filesystem::path(v);
}

std::filesystem::path tempFolder() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

std::optional<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

std::optional<std::string> ownerOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::to_string(st.st_uid);
}

std::optional<std::string> ordinaryUser() {
    const uid_t uid = ::getuid();
    if (uid == 0) return std::nullopt;
    return std::to_string(uid);
}

}  // namespace zelk::config
