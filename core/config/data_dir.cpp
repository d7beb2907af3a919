#include "core/config/data_dir.h"

#include <system_error>
#include <vector>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/log/log.h"
#include "common/guard/user_folder.h"

namespace zelk::config {
namespace {

namespace sfs = std::filesystem;

sfs::path normalAbsolute(const sfs::path& p) {
    std::error_code ec;
    sfs::path abs = sfs::absolute(p, ec);
    abs = (ec ? p : abs).lexically_normal();
    // "C:\Data\" and "C:\Data" are one folder.
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

// Windows compares names without regard to case; a text compare that ignores ASCII case refuses
// at worst a folder on Linux whose name differs from the machine folder's in case alone.
bool insideOrSame(const sfs::path& p, const sfs::path& dir) {
    const std::string a = toLowerAscii(fs::pathText(p));
    const std::string d = toLowerAscii(fs::pathText(dir));
    const sfs::path rel = fs::pathFromText(a).lexically_relative(fs::pathFromText(d));
    return !rel.empty() && *rel.begin() != "..";
}

// The folder itself when it exists, else the nearest folder above it that does.
sfs::path nearestExisting(const sfs::path& p) {
    sfs::path at = p;
    std::error_code ec;
    while (at.has_relative_path() && !sfs::exists(sfs::symlink_status(at, ec))) at = at.parent_path();
    return at;
}

// The machine folder under another name: the same folder as the path or one above it (an 8.3
// short name, a second mount of the same disk).
bool reachesMachineFolder(const sfs::path& p, const sfs::path& machine) {
    std::error_code ec;
    if (!sfs::exists(machine, ec)) return false;
    for (sfs::path at = nearestExisting(p);; at = at.parent_path()) {
        if (sfs::equivalent(at, machine, ec) && !ec) return true;
        if (!at.has_relative_path()) return false;
    }
}

// Why the folder is not one the core may take as the user's; empty when it is.
std::string refusal(const sfs::path& dir, const sfs::path& machine) {
    if (liesInMachineFolder(dir, machine)) {
        return "it lies in the machine folder " + fs::pathText(machine);
    }
    auto opened = guard::openUserFolder(nearestExisting(dir));
    if (opened) return {};
    if (opened.error().code() == fs::kNotPlain) return "it runs through a link: " + opened.error().message();
    if (opened.error().code() == guard::kNotTheUsers) return opened.error().message();
    return "it cannot be checked: " + opened.error().message();
}

}  // namespace

bool liesInMachineFolder(const sfs::path& dir, const sfs::path& machineFolder) {
    if (machineFolder.empty()) return false;
    const sfs::path d = normalAbsolute(dir);
    const sfs::path m = normalAbsolute(machineFolder);
    return insideOrSame(d, m) || reachesMachineFolder(d, m);
}

sfs::path checkedDataDir(const std::string& value, const sfs::path& defaultData, const sfs::path& machineFolder) {
    const sfs::path dir = normalAbsolute(fs::pathFromText(value));
    if (dir == normalAbsolute(defaultData)) return defaultData;
    const std::string why = refusal(dir, machineFolder);
    if (why.empty()) return dir;
    log::line("config: DataDir " + quote(value) + " ignored: " + why + "; the data folder is " + fs::pathText(defaultData));
    return defaultData;
}

Result<fs::Folder> openDataFolder(const sfs::path& dataDir) { return guard::openUserFolder(dataDir); }

}  // namespace zelk::config
