#pragma once
// What the core takes from the machine it runs on to change the network: the runner of the
// Windows network tools and the interface counters. On Windows these are the real tools and the
// IP helper; the Linux build uses the simulated Windows host, kept in the data folder.

#include <filesystem>
#include <memory>

#include "common/base/result.h"
#include "common/proc/command_runner.h"
#include "core/platform/windows/ifstats.h"

namespace zelk::platform {

struct HostServices {
    std::shared_ptr<proc::CommandRunner> commands;
    std::shared_ptr<InterfaceCounters> counters;
};

// On Linux: the simulated host in "winsim-host.json" (started from the laptop sample
// when missing) with its command log "winsim-commands.log", both in dataDir unless
// ZELK_WINSIM_STATE / ZELK_WINSIM_LOG name others; the two variables are set for the programs
// the core starts, so they act on the same host.
Result<HostServices> openHostServices(const std::filesystem::path& dataDir);

}  // namespace zelk::platform
