#pragma once
// Byte access to the log files while another program may hold them open. Windows
// refuses to open a file another process writes unless the share mode allows reading and
// writing, so this is one of the core's platform seams (windows/ and posix/).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::logs::fileio {

// The last n bytes of the file (the whole file when it is shorter).
Result<std::string> readTail(const std::filesystem::path& path, uint64_t n);

// Writes data over the file from its start, truncating it first; creates it (mode 0644) when
// missing. The file keeps its identity, so a writer holding it open goes on appending to it.
Status overwrite(const std::filesystem::path& path, std::string_view data);

// Truncates an existing file to zero length; fails on a missing file without creating it.
Status truncateExisting(const std::filesystem::path& path);

// Appends data at the file's end, creating it (owner-only on Linux) when missing; the file's size
// afterwards. Others may read, rename or delete the file meanwhile.
Result<uint64_t> append(const std::filesystem::path& path, std::string_view data);

// Renames from to to, replacing a file named to.
Status replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zelk::logs::fileio
