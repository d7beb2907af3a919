// The stand-in: root stands for the administrators, lstat(2) tells owner, mode and links.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "common/fs/files.h"
#include "common/guard/program_folder.h"

namespace zelk::guard {
namespace {

Status statOf(const std::filesystem::path& p, struct stat& st) {
    if (::lstat(p.c_str(), &st) != 0) return Error(fs::pathText(p) + ": " + std::strerror(errno));
    return {};
}

// Inside the folder (and the folder itself): nobody but root may change it.
Status checkInside(const std::filesystem::path& p) {
    struct stat st {};
    if (auto s = statOf(p, st); !s) return s;
    if (S_ISLNK(st.st_mode)) return Error(fs::pathText(p) + " is a symbolic link");
    if (st.st_uid != 0) return Error(fs::pathText(p) + " is owned by uid " + std::to_string(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error(fs::pathText(p) + " can be written by others");
    return {};
}

// Above the folder: owned by root, and nobody else may remove or rename what it holds (write
// access to a folder gives that, unless the sticky bit keeps each entry to its owner).
Status checkAbove(const std::filesystem::path& p) {
    struct stat st {};
    if (auto s = statOf(p, st); !s) return s;
    if (S_ISLNK(st.st_mode)) return Error(fs::pathText(p) + " is a symbolic link");
    if (st.st_uid != 0) return Error(fs::pathText(p) + " is owned by uid " + std::to_string(st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return Error(fs::pathText(p) + " can be written by others");
    }
    return {};
}

}  // namespace

Status checkAdminOnlyFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return Error(fs::pathText(folder) + ": " + ec.message());
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();  // "a/b/" names b
    for (std::filesystem::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
        if (auto s = checkAbove(p); !s) return s;
        if (p == p.root_path()) break;
    }
    if (auto s = checkInside(dir); !s) return s;
    // The iterator follows no symbolic link; each entry is looked at with lstat.
    std::filesystem::recursive_directory_iterator it(dir, ec), end;
    size_t seen = 0;
    for (; !ec && it != end; it.increment(ec)) {
        if (++seen > kMaxProgramFolderEntries) return Error(fs::pathText(dir) + " holds too many files to check");
        if (auto s = checkInside(it->path()); !s) return s;
    }
    if (ec) return Error("read " + fs::pathText(dir) + ": " + ec.message());
    return {};
}

}  // namespace zelk::guard
