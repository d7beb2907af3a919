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

}  // namespace zelk::config
