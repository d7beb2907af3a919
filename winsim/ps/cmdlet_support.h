#pragma once
// What the network cmdlets share: matching names against -Name style patterns, the errors CIM
// cmdlets raise, and the IP interfaces (one per adapter and address family, plus loopback).

#include <algorithm>
#include <string>
#include <vector>

#include "winsim/ps/runtime.h"
#include "winsim/wildcard.h"

namespace zelk::winsim::ps {

inline const std::vector<std::string> kOnOff{"Disabled", "Enabled"};
inline const std::vector<std::string> kFamilies{"IPv4", "IPv6"};

// Matches each pattern against the items' names; a pattern without wildcards that matches
// nothing is reported as the cmdlet would.
template <class Item, class NameOf>
std::vector<Item*> filterByPatterns(Invocation& inv, std::vector<Item*> items, const std::vector<std::string>& patterns,
                                    NameOf nameOf, const std::string& cimClass, const std::string& property) {
    if (patterns.empty()) return items;
    std::vector<Item*> out;
    for (const auto& p : patterns) {
        bool any = false;
        for (Item* it : items) {
            if (!wildcardMatch(p, nameOf(*it))) continue;
            any = true;
            if (std::find(out.begin(), out.end(), it) == out.end()) out.push_back(it);
        }
        if (!any && !hasWildcards(p)) inv.error(notFound(cimClass, property, p));
    }
    return out;
}

// "Windows System Error <code>" as the CIM cmdlets report a failed call.
PsError systemError(const std::string& message, int code);
bool isAddressLiteral(const std::string& s);

struct IpInterface {
    Adapter* adapter;  // nullptr: the loopback pseudo-interface
    bool v6;
};

// The IPv6 interfaces of the bound adapters, then their IPv4 ones, loopback last in each.
std::vector<IpInterface> ipInterfaces(HostState& s);
std::string aliasOf(const IpInterface& i);
uint32_t indexOf(const IpInterface& i);
// The interfaces -InterfaceAlias, -InterfaceIndex and -AddressFamily select.
std::vector<IpInterface> selectIpInterfaces(Invocation& inv, bool reportMissing);

void addNetAdapterCmdlets(std::vector<CmdletSpec>& out);
void addDnsClientCmdlets(std::vector<CmdletSpec>& out);
void addNetSecurityCmdlets(std::vector<CmdletSpec>& out);
void addRegistryCmdlets(std::vector<CmdletSpec>& out);

}  // namespace zelk::winsim::ps
