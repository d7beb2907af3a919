#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "common/log/log.h"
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

// The folder at dir (its parent is sound): made 0700 when missing; a link in its place removed
// (unlink acts on the link, never on what it points at) and the folder made anew; one of ours
// that others may write closed again. Another user's folder, or anything else, is refused.
Status ensureFolder(const std::filesystem::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(dir, ec);
        if (::unlink(dir.c_str()) != 0) return Error("remove the link " + fs::pathText(dir) + ": " + std::strerror(errno));
        log::line("start: " + fs::pathText(dir) + " was a link" + (ec ? "" : " to " + fs::pathText(target)) +
                  "; the link was removed, its target left alone, and the folder made anew");
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error("create " + fs::pathText(dir) + ": " + std::strerror(errno));
    }
    if (auto st = checkOwned(dir, true); !st) {
        // Ours but open to others: closed again. A link or another user's folder is refused.
        if (::lstat(dir.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) ||
            info.st_uid != geteuid() || ::chmod(dir.c_str(), 0700) != 0) {
            return st;
        }
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> protectedDataFolder() {
    auto machine = fs::machineFolderPath();
    if (!machine) return machine.error();
    const std::filesystem::path dir = *machine;
    // The folder above stands for ProgramData: the system's, taken as it is.
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (auto st = ensureFolder(dir); !st) return st.error();
    return dir;
}

Result<std::filesystem::path> protectedUserFolder() {
    auto machine = protectedDataFolder();
    if (!machine) return machine.error();
    auto name = fs::machineUserFolderName();
    if (!name) return name.error();
    std::filesystem::path dir = *machine;
    for (const std::string& part : {std::string(fs::kMachineUsersFolder), *name}) {
        dir /= part;
        if (auto st = ensureFolder(dir); !st) return st.error();
    }
    return dir;
}

Status checkProtectedFile(const std::filesystem::path& file) {
    auto st = checkOwned(file, false);
    if (!st && st.error().code() == fs::kNotFound) return {};
    return st;
}

}  // namespace zelk::config
