#pragma once
// Sample hosts built into the simulator: "laptop" (Wi-Fi with DHCP DNS, Ethernet with static DNS,
// a disconnected Bluetooth adapter), "workstation" (an adapter name with a blank and a ’, IPv6
// off on one adapter, a stale "ZelkVPN 2" adapter, a DNS-over-HTTPS registration for 1.1.1.1)
// and "wired" (a desktop with a static address and a Hyper-V switch). Each holds the outbound allow
// rules a Windows ships with (the "Core Networking" group: DNS, DHCP, IPv6 in IPv4, Teredo,
// IP-HTTPS, IGMP) and two program rules of any protocol, before rules of its own, so whatever a
// test proves of the firewall it proves against what a real machine allows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "winsim/model.h"

namespace zelk::winsim {

std::vector<std::string> sampleNames();
// The outbound allow rules each sample starts from.
std::vector<FirewallRule> windowsDefaultRules();
std::optional<HostState> sampleHost(std::string_view name);
// A sample by name, or a host state read from a JSON file.
Result<HostState> loadHost(std::string_view nameOrPath);

}  // namespace zelk::winsim
