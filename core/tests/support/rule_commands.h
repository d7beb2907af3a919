#pragma once
// What the tests of a connect's command lines share about firewall rules: the kill switch's rule
// names carry a generation each block draws anew, and rules are removed by their exact names.

#include <regex>
#include <string>
#include <vector>

namespace zelk::testing {

// The lines with the generation in the kill switch's rule names written as "G".
inline std::vector<std::string> withRuleGeneration(std::vector<std::string> lines) {
    static const std::regex generation("ZelkVPN-KillSwitch-[0-9a-f]+-");
    for (auto& l : lines) l = std::regex_replace(l, generation, "ZelkVPN-KillSwitch-G-");
    return lines;
}

// The command line that removes the rules of exactly these names (key: "Name" or "DisplayName";
// names: a PowerShell list's items, quoted) and lists those still there.
inline std::string ruleRemoval(const std::string& key, const std::string& names) {
    const std::string select = "Get-NetFirewallRule -" + key + " @(" + names + ") -ErrorAction SilentlyContinue";
    return "powershell -NoProfile -NonInteractive -Command \"" + select + " | Remove-NetFirewallRule; " + select +
           " | Select-Object -ExpandProperty " + key + "; '#end'\"";
}

// The kill switch's nine rules of generation G, by their unique names, as a removal lists them.
inline std::string killSwitchRuleIds() {
    return "'ZelkVPN-KillSwitch-G-BlockIPv4','ZelkVPN-KillSwitch-G-BlockIPv6','ZelkVPN-KillSwitch-G-BlockDHCPHostsTCP',"
           "'ZelkVPN-KillSwitch-G-BlockDHCPHostsUDP','ZelkVPN-KillSwitch-G-BlockDHCPHostsPort67',"
           "'ZelkVPN-KillSwitch-G-BlockDHCPHostsICMP','ZelkVPN-KillSwitch-G-AllowTunnel',"
           "'ZelkVPN-KillSwitch-G-AllowServer','ZelkVPN-KillSwitch-G-AllowDHCP'";
}

// The four DNS rules by their display names, as a removal lists them.
inline constexpr char kDnsRuleNames[] =
    "'ZelkVPN DNS Allow UDP','ZelkVPN DNS Allow TCP','ZelkVPN DNS Block UDP','ZelkVPN DNS Block TCP'";

}  // namespace zelk::testing
