#include <fstream>
#include <iterator>
#include <system_error>

#include "common/fs/files.h"

namespace zelk::fs {

bool fileExists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

std::string pathText(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path pathFromText(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool isAtomicWriteTemp(std::string_view fileName, std::string_view target) {
    if (fileName.size() != target.size() + kTempInfix.size() + kTempDigits) return false;
    if (fileName.substr(0, target.size()) != target) return false;
    if (fileName.substr(target.size(), kTempInfix.size()) != kTempInfix) return false;
    const std::string_view digits = fileName.substr(target.size() + kTempInfix.size());
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Status createDirs(const std::filesystem::path& path, unsigned mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return {};
    // Create parents one by one so every new folder gets the mode.
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto st = createDirs(path.parent_path(), mode); !st) return st;
    }
    if (!std::filesystem::create_directory(path, ec) && ec) {
        return Error("mkdir " + pathText(path) + ": " + ec.message());
    }
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), std::filesystem::perm_options::replace,
                                 ec);
    return {};
}

}  // namespace zelk::fs
