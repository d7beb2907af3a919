#pragma once
// Sample hosts built into the simulator: "laptop" (Wi-Fi with DHCP DNS, Ethernet with static DNS,
// a disconnected Bluetooth adapter), "workstation" (an adapter name with a blank and a ’, IPv6
// off on one adapter, a stale "ZelkVPN 2" adapter, a DNS-over-HTTPS registration for 1.1.1.1)
// and "wired" (a desktop with a static address and a Hyper-V switch).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "winsim/model.h"

namespace zelk::winsim {

std::vector<std::string> sampleNames();
std::optional<HostState> sampleHost(std::string_view name);
// A sample by name, or a host state read from a JSON file.
Result<HostState> loadHost(std::string_view nameOrPath);

}  // namespace zelk::winsim
