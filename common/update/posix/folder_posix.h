#pragma once
// Errors of the Linux folder operations, shared with the install record's Linux half.

#include <filesystem>
#include <string>

#include "common/base/result.h"

namespace zelk::update::posix {

// "op path: the system's message", with errno as the code.
Error sysError(const std::string& op, const std::filesystem::path& path, int err);
// The refusal of a link in the place of path (kLinkRefused).
Error linkRefused(const std::filesystem::path& path);
// After an openat() of name in dirfd failed with err: a link in the name's place is named as
// such (O_NOFOLLOW gives ELOOP, O_DIRECTORY ENOTDIR); any other error keeps the system's code.
Error openError(const std::string& op, int dirfd, const std::filesystem::path& path, const char* name, int err);

}  // namespace zelk::update::posix
