#pragma once
// Reading a file the elevated app must not be steered by: opened without following a link or a
// junction, and taken only when it is a regular file of bounded size. No Qt, so the Windows half
// builds alone.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "common/base/result.h"

namespace zelk::app {

// The bytes of the regular file at path, opened without following a link or a junction, in its
// name or (Linux: its folder's name; Windows: any folder on the way): nothing when it does not
// exist; an error when it is a link, a junction or reached through one, not a regular file, or
// larger than cap.
Result<std::optional<std::string>> readRegularFileNoFollow(const std::filesystem::path& path, size_t cap);

}  // namespace zelk::app
