#include "core/config/protected_folder.h"

#include "common/fs/files.h"
#include "common/fs/machine_folder.h"

namespace zelk::config {

Result<std::filesystem::path> protectedUserFolder() {
    auto name = fs::machineUserFolderName();
    if (!name) return name.error();
    return protectedSubFolder(std::filesystem::path(std::string(fs::kMachineUsersFolder)) / fs::pathFromText(*name));
}

}  // namespace zelk::config
