#pragma once
// Text that the Windows tools print, rendered from the model in the host's language. Lines end in
// CR LF as on Windows.

#include <string>

#include "winsim/model.h"

namespace zelk::winsim {

// netsh interface ipv4 show interfaces
std::string renderNetshInterfaces(const HostState& s);
// route print -4 (ipv4Only) or route print
std::string renderRoutePrint(const HostState& s, bool ipv4Only);
// netsh advfirewall firewall show rule name=<name>; the rules to show are given
std::string renderFirewallRules(const std::vector<const FirewallRule*>& rules);
// netsh advfirewall show allprofiles
std::string renderFirewallProfiles(const HostState& s);

// Pads to a width counted in characters (UTF-8 aware), on the left or the right.
std::string padLeft(const std::string& s, size_t width);
std::string padRight(const std::string& s, size_t width);
size_t textWidth(const std::string& s);

}  // namespace zelk::winsim
