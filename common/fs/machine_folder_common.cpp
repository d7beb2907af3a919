#include "common/fs/machine_folder.h"

namespace zelk::fs {

Result<std::filesystem::path> machineUserFolderPath() {
    auto base = machineFolderPath();
    if (!base) return base.error();
    auto name = machineUserFolderName();
    if (!name) return name.error();
    return *base / std::string(kMachineUsersFolder) / *name;
}

}  // namespace zelk::fs
