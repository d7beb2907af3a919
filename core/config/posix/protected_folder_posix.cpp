#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "core/config/protected_folder.h"

namespace zelk::config {
namespace {

// Owned by this user, not a link, and nobody else may write it.
Status checkOwned(const std::filesystem::path& p, bool folder) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        return Error(fs::pathText(p) + ": " + std::strerror(errno), errno == ENOENT ? fs::kNotFound : 0);
    }
    const char* kind = folder ? "folder" : "file";
    if (S_ISLNK(st.st_mode)) return Error("the " + std::string(kind) + " " + fs::pathText(p) + " is a link");
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return Error(fs::pathText(p) + " is not a " + kind);
    }
    if (st.st_uid != geteuid()) {
        return Error("the " + std::string(kind) + " " + fs::pathText(p) + " belongs to another user (" +
                     std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error("others may write the " + std::string(kind) + " " + fs::pathText(p));
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> protectedDataFolder() {
    auto machine = fs::machineFolderPath();
    if (!machine) return machine.error();
    const std::filesystem::path dir = *machine;
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error("create " + fs::pathText(dir) + ": " + std::strerror(errno));
    }
    if (auto st = checkOwned(dir, true); !st) {
        // Ours but open to others: closed again. A link or another user's folder is refused.
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid() || ::chmod(dir.c_str(), 0700) != 0) {
            return st.error();
        }
    }
    return dir;
}

Status checkProtectedFile(const std::filesystem::path& file) {
    auto st = checkOwned(file, false);
    if (!st && st.error().code() == fs::kNotFound) return {};
    return st;
}

}  // namespace zelk::config
