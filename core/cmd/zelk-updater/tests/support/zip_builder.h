#pragma once
// Zip packages for the tests, written with libzip so entry names reach the archive exactly as
// given (a package made to attack the unpacker).

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::updater::testing {

struct ZipEntry {
    enum class Kind { File, Folder, Symlink };
    std::string name;
    std::string data;  // a file's bytes, or a link's target
    Kind kind = Kind::File;
    bool stored = false;   // no compression, so the data can be found in the archive
    bool rawName = false;  // the name's bytes as they are, without the UTF-8 flag (an old zip tool's)
};

// Writes the archive to path and gives its bytes.
std::string writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace zelk::updater::testing
