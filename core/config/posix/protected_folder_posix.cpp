// The stand-in for %ProgramData%\ZelkVPN. Root stands for the administrators (and so does this
// process's own user when it is not root: a core that is not elevated guards nothing its user's
// programs could not do themselves). As on Windows, the folder is trusted only from a sound root
// down: every folder above it is owned by root or this user, is no link, and lets nobody else
// add, remove or rename what it holds (a folder others may write passes only with the sticky bit,
// which keeps each entry to its owner, as /tmp and ProgramData's "users may only add" do). The
// folder and its users/<uid> folders are the core's only when it made them: a link there is
// removed, and anything else (another user's folder, one others may write, a file) is moved aside
// unread and the folder made anew with mode 0700 from its mkdir on.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/base/random.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/fs/machine_folder.h"
#include "common/log/log.h"
#include "core/config/protected_folder.h"

namespace zelk::config {
namespace {

// How often a folder that someone keeps putting back is moved aside before the core gives up.
constexpr int kMakeAttempts = 3;

Error sysError(const std::string& what, const std::filesystem::path& p, int err) {
    return Error(what + " " + fs::pathText(p) + ": " + std::strerror(err), err == ENOENT ? fs::kNotFound : 0);
}

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Owned by this user, not a link, and nobody else may write it.
Status checkOwned(const std::filesystem::path& p, bool folder) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return sysError("stat", p, errno);
    const char* kind = folder ? "folder" : "file";
    if (S_ISLNK(st.st_mode)) return Error("the " + std::string(kind) + " " + fs::pathText(p) + " is a link");
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return Error(fs::pathText(p) + " is not a " + kind);
    }
    if (st.st_uid != ::geteuid()) {
        return Error("the " + std::string(kind) + " " + fs::pathText(p) + " belongs to another user (" +
                     std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Error("others may write the " + std::string(kind) + " " + fs::pathText(p));
    }
    return {};
}

// One folder above the machine folder: made (0755) when missing, then judged.
Status checkAbove(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return sysError("create", p, errno);
    }
    if (::lstat(p.c_str(), &st) != 0) return sysError("stat", p, errno);
    if (S_ISLNK(st.st_mode)) return Error(fs::pathText(p) + " is a link");
    if (!S_ISDIR(st.st_mode)) return Error(fs::pathText(p) + " is not a folder");
    if (!trustedOwner(st.st_uid)) {
        return Error(fs::pathText(p) + " belongs to uid " + std::to_string(st.st_uid) +
                     ", who could put another folder in the machine folder's place");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return Error("others may write " + fs::pathText(p) + " and so put another folder in the machine folder's place");
    }
    return {};
}

// Every folder from the root down to dir's parent.
Status checkChain(const std::filesystem::path& dir) {
    std::filesystem::path at;
    for (auto it = dir.begin(); it != dir.end(); ++it) {
        if (std::next(it) == dir.end()) break;
        at /= *it;
        if (auto st = checkAbove(at); !st) return st;
    }
    return {};
}

// Renames what lies at dir to a new name beside it, never over anything; the new name.
Result<std::filesystem::path> moveAside(const std::filesystem::path& dir) {
    uint8_t rnd[4];
    if (auto st = randomFill(rnd, sizeof rnd); !st) return st.error();
    std::string name = fs::pathText(dir.filename()) + ".aside-";
    for (uint8_t b : rnd) name += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xF]};
    const std::filesystem::path aside = dir.parent_path() / name;
    if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        return sysError("move aside", dir, errno);
    }
    return aside;
}

// The folder at dir, whose parent is sound, made by this process: mkdir with mode 0700 when
// missing. A link in its place is removed (unlink acts on the link, never on what it points at);
// anything else this process did not make is moved aside, unread, and the folder made anew. The
// folder is refused when what is there cannot be moved (the stand-in for a folder a user holds
// open on Windows).
Status ensureFolder(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) == 0) {
            // The umask can only have narrowed the mode; ours either way.
            return checkOwned(dir, true);
        }
        if (errno != EEXIST) return sysError("create", dir, errno);
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0) continue;  // gone meanwhile: made on the next round
        if (S_ISLNK(info.st_mode)) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(dir, ec);
            if (::unlink(dir.c_str()) != 0) return sysError("remove the link", dir, errno);
            log::line("start: " + fs::pathText(dir) + " was a link" + (ec ? "" : " to " + fs::pathText(target)) +
                      "; the link was removed, its target left alone, and the folder made anew");
            continue;
        }
        const Status ours = checkOwned(dir, true);
        if (ours) return {};
        auto aside = moveAside(dir);
        if (!aside) {
            return Error(ours.error().message() + ": the core did not make it, and it cannot be moved aside (" +
                         aside.error().message() + ")");
        }
        log::line("start: " + ours.error().message() + ": the core did not make it; it was moved aside to " +
                  fs::pathText(*aside) + ", nothing in it is used, and the folder made anew");
    }
    return Error(fs::pathText(dir) + " keeps being put back by someone else");
}

Result<std::filesystem::path> machineFolder() {
    auto machine = fs::machineFolderPath();
    if (!machine) return machine.error();
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(*machine, ec);
    if (ec) return Error(fs::pathText(*machine) + ": " + ec.message());
    dir = dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir;
}

}  // namespace

Result<std::filesystem::path> protectedDataFolder() {
    auto dir = machineFolder();
    if (!dir) return dir.error();
    if (auto st = checkChain(*dir); !st) return Error::wrap("the machine folder " + fs::pathText(*dir), st.error());
    if (auto st = ensureFolder(*dir); !st) return st.error();
    return *dir;
}

Result<std::filesystem::path> protectedSubFolder(const std::filesystem::path& rel) {
    if (rel.has_root_path()) return Error(fs::pathText(rel) + " is not a relative path");
    auto machine = protectedDataFolder();
    if (!machine) return machine.error();
    std::filesystem::path dir = *machine;
    for (const auto& part : rel) {
        const std::string name = fs::pathText(part);
        if (name.empty()) continue;
        if (!fs::isPlainName(name)) return Error("\"" + name + "\" is not a plain folder name");
        dir /= part;
        if (auto st = ensureFolder(dir); !st) return st.error();
    }
    return dir;
}

Result<std::filesystem::path> runFolderParent() {
    std::string why;
    for (const std::filesystem::path& candidate : {fs::systemTempFolder(), std::filesystem::path("/tmp")}) {
        std::error_code ec;
        const std::filesystem::path dir = std::filesystem::absolute(candidate, ec).lexically_normal();
        if (ec) continue;
        // The folder and every folder above it.
        Status st = checkChain(dir);
        if (st) st = checkAbove(dir);
        if (st) return dir;
        if (why.empty()) why = st.error().message();
    }
    return Error("no temporary folder that only root can change: " + why);
}

Status checkProtectedFile(const std::filesystem::path& file) {
    auto st = checkOwned(file, false);
    if (!st && st.error().code() == fs::kNotFound) return {};
    return st;
}

}  // namespace zelk::config
