#include "winsim/ps/cmdlet_support.h"

#include "winsim/ipv4.h"

namespace zelk::winsim::ps {

PsError systemError(const std::string& message, int code) {
    return {message, code == 87 ? "InvalidArgument" : "NotSpecified", "", "CimException",
            "Windows System Error " + std::to_string(code)};
}

bool isAddressLiteral(const std::string& s) { return parseIPv4(s).has_value() || isIPv6Literal(s); }

std::vector<IpInterface> ipInterfaces(HostState& s) {
    std::vector<IpInterface> out;
    for (bool v6 : {true, false}) {
        for (auto& a : s.adapters) {
            if (isBound(a) && (!v6 || a.ipv6)) out.push_back({&a, v6});
        }
        out.push_back({nullptr, v6});
    }
    return out;
}

std::string aliasOf(const IpInterface& i) { return i.adapter ? i.adapter->name : kLoopbackName; }
uint32_t indexOf(const IpInterface& i) { return i.adapter ? i.adapter->index : kLoopbackIndex; }

std::vector<IpInterface> selectIpInterfaces(Invocation& inv, bool reportMissing) {
    std::vector<IpInterface> out;
    const auto aliases = inv.strs("InterfaceAlias");
    const auto families = inv.strs("AddressFamily");
    for (const auto& i : ipInterfaces(inv.state())) {
        if (!aliases.empty() && std::none_of(aliases.begin(), aliases.end(),
                                             [&](const std::string& p) { return wildcardMatch(p, aliasOf(i)); })) {
            continue;
        }
        if (inv.has("InterfaceIndex")) {
            const auto& idx = inv.get("InterfaceIndex").items;
            if (std::none_of(idx.begin(), idx.end(), [&](const Value& v) { return v.i == indexOf(i); })) continue;
        }
        if (!families.empty() && std::find(families.begin(), families.end(), i.v6 ? "IPv6" : "IPv4") == families.end()) {
            continue;
        }
        out.push_back(i);
    }
    if (out.empty() && reportMissing) {
        std::string where;
        if (!aliases.empty()) where = "InterfaceAlias LIKE '" + aliases[0] + "'";
        if (where.empty() && inv.has("InterfaceIndex")) where = "InterfaceIndex = " + inv.strs("InterfaceIndex")[0];
        inv.error(
            {"No matching MSFT_NetIPInterface objects found by CIM query for instances of the "
             "ROOT/StandardCimv2/MSFT_NetIPInterface class on the  CIM server: SELECT * FROM MSFT_NetIPInterface  "
             "WHERE ((" +
                 where + ")). Verify query parameters and retry.",
             "ObjectNotFound", "MSFT_NetIPInterface", "CimJobException", "CmdletizationQuery_NotFound"});
    }
    return out;
}

void addNetworkCmdlets(std::vector<CmdletSpec>& out) {
    addNetAdapterCmdlets(out);
    addDnsClientCmdlets(out);
    addNetSecurityCmdlets(out);
    addRegistryCmdlets(out);
}

}  // namespace zelk::winsim::ps
