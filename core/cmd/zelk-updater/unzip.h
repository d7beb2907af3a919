#pragma once
// Unpacking the package into the temporary folder without letting any entry reach outside it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/update/folder.h"
#include "package.h"

namespace zelk::updater {

// Caps on what a package may unpack to; the application is far smaller.
inline constexpr uint64_t kMaxEntrySize = uint64_t{1} << 30;
inline constexpr uint64_t kMaxUnpackedSize = uint64_t{4} << 30;

// The path components of an entry name, with "/" and "\" both separators and empty and "."
// components dropped. Refused ("unsafe path in zip: <name>"): a leading separator, any of
// : < > " | ? * (no Windows file name holds them), a ".." component or a first component
// beginning with "..", control characters, a component ending in a dot or blank, and Windows
// device names (CON, NUL, COM1, LPT1, ...).
Result<std::vector<std::string>> safeEntryPath(std::string_view name);

// Unpacks every entry, in central-directory order, into the open folder target, each path
// walked without following a link and each file new. The package is read through its open file,
// which the zip reader takes over and closes. Every entry is checked before the first byte is
// written; two entries that name one file on Windows (their paths equal once upper-cased,
// "zelk_vpn.exe" and "ZELK_VPN.EXE") refuse the package ("duplicate entry in zip: <the later
// name>"), so no entry silently replaces another; so does a name whose stored length differs
// from its text (a NUL inside, which the zip reader would turn into a blank).
Status unzip(PackageFile package, const update::Folder& target);

}  // namespace zelk::updater
