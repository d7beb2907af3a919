// The DnsClient cmdlets: the interfaces' DNS servers and the DNS-over-HTTPS registrations.
#include <algorithm>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/ps/cmdlet_support.h"

namespace zelk::winsim::ps {
namespace {

// ---- DnsClient ----

Value dnsObject(const IpInterface& i) {
    std::vector<std::string> servers;
    if (i.adapter && !i.v6) {
        for (const auto& s : effectiveDnsServers(*i.adapter)) {
            if (parseIPv4(s)) servers.push_back(s);
        }
    }
    if (i.adapter && i.v6 && i.adapter->dnsSource == "static") {
        for (const auto& s : i.adapter->dnsServers) {
            if (isIPv6Literal(s)) servers.push_back(s);
        }
    }
    return makeObject("MSFT_DNSClientServerAddress", aliasOf(i),
                      {{"InterfaceAlias", Value::string(aliasOf(i))},
                       {"InterfaceIndex", Value::integer(indexOf(i))},
                       {"AddressFamily", Value::integer(i.v6 ? 23 : 2)},
                       {"ServerAddresses", Value::strings(servers)},
                       {"AddressFamilyName", Value::string(i.v6 ? "IPv6" : "IPv4")}});
}

// Get-DnsClientServerAddress lists per interface its IPv4 entry, then its IPv6 entry.
std::vector<IpInterface> dnsInterfaces(Invocation& inv) {
    auto all = selectIpInterfaces(inv, false);
    std::stable_sort(all.begin(), all.end(), [](const IpInterface& x, const IpInterface& y) {
        const bool xl = x.adapter == nullptr, yl = y.adapter == nullptr;
        if (xl != yl) return yl;
        return false;
    });
    std::vector<IpInterface> out;
    for (const auto& i : all) {
        if (i.v6) continue;
        out.push_back(i);
        for (const auto& j : all) {
            if (j.v6 && j.adapter == i.adapter) out.push_back(j);
        }
    }
    for (const auto& j : all) {
        if (j.v6 &&
            std::none_of(out.begin(), out.end(), [&](const IpInterface& k) { return k.adapter == j.adapter && k.v6; })) {
            out.push_back(j);
        }
    }
    for (const auto& p : inv.strs("InterfaceAlias")) {
        if (!hasWildcards(p) &&
            std::none_of(out.begin(), out.end(), [&](const IpInterface& i) { return equalFoldAscii(aliasOf(i), p); })) {
            inv.error(notFound("MSFT_DNSClientServerAddress", "InterfaceAlias", p));
        }
    }
    return out;
}

void getDnsClientServerAddress(Invocation& inv) {
    for (const auto& i : dnsInterfaces(inv)) inv.output.push_back(dnsObject(i));
}

void setDnsClientServerAddress(Invocation& inv) {
    if (!inv.has("InterfaceAlias") && !inv.has("InterfaceIndex") && !inv.piped) {
        inv.fail({"Cannot process command because of one or more missing mandatory parameters: InterfaceAlias.",
                  "InvalidArgument", "", "ParameterBindingException", "MissingMandatoryParameter"});
    }
    if (inv.has("ServerAddresses") && inv.sw("ResetServerAddresses")) {
        inv.fail({"winsim: -ServerAddresses together with -ResetServerAddresses is not simulated", "NotImplemented", "",
                  "NotSupportedException", "winsim"});
    }
    const auto servers = inv.strs("ServerAddresses");
    for (const auto& s : servers) {
        if (!isAddressLiteral(s)) {
            inv.error(systemError("The parameter is incorrect.", 87));
            return;
        }
    }
    std::vector<Adapter*> targets;
    if (inv.piped) {
        for (const auto& v : inv.input) {
            if (v.kind == Value::Kind::Object) {
                if (Adapter* a = findAdapter(inv.state(), v.obj->key)) targets.push_back(a);
            }
        }
    } else {
        for (const auto& p : inv.strs("InterfaceAlias")) {
            bool any = false;
            for (auto& a : inv.state().adapters) {
                if (isBound(a) && wildcardMatch(p, a.name)) {
                    any = true;
                    targets.push_back(&a);
                }
            }
            any = any || wildcardMatch(p, kLoopbackName);
            if (!any && !hasWildcards(p)) inv.error(notFound("MSFT_DNSClientServerAddress", "InterfaceAlias", p));
        }
        if (inv.has("InterfaceIndex")) {
            for (const auto& v : inv.get("InterfaceIndex").items) {
                Adapter* a = findAdapterByIndex(inv.state(), static_cast<uint32_t>(v.i));
                if (a && isBound(*a)) {
                    targets.push_back(a);
                } else if (v.i != kLoopbackIndex) {
                    inv.error(notFound("MSFT_DNSClientServerAddress", "InterfaceIndex", std::to_string(v.i)));
                }
            }
        }
    }
    for (Adapter* a : targets) {
        if (inv.sw("ResetServerAddresses")) {
            a->dnsSource = "dhcp";
            a->dnsServers.clear();
        } else if (inv.has("ServerAddresses")) {
            a->dnsSource = "static";
            a->dnsServers = servers;
        }
    }
}

Value dohObject(const DohServer& d) {
    return makeObject("MSFT_DNSClientDohServerAddress", d.serverAddress,
                      {{"ServerAddress", Value::string(d.serverAddress)},
                       {"AllowFallbackToUdp", Value::boolean(d.allowFallbackToUdp)},
                       {"AutoUpgrade", Value::boolean(d.autoUpgrade)},
                       {"DohTemplate", Value::string(d.dohTemplate)}});
}

DohServer* findDoh(HostState& s, const std::string& addr) {
    for (auto& d : s.doh) {
        if (equalFoldAscii(d.serverAddress, addr)) return &d;
    }
    return nullptr;
}

bool validDohArgs(Invocation& inv, const std::string& addr) {
    if (!isAddressLiteral(addr) ||
        (inv.has("DohTemplate") && !startsWith(toLowerAscii(inv.str("DohTemplate")), "https://"))) {
        inv.error(systemError("The parameter is incorrect.", 87));
        return false;
    }
    return true;
}

void getDoh(Invocation& inv) {
    if (!inv.has("ServerAddress")) {
        for (const auto& d : inv.state().doh) inv.output.push_back(dohObject(d));
        return;
    }
    for (const auto& a : inv.strs("ServerAddress")) {
        if (DohServer* d = findDoh(inv.state(), a)) {
            inv.output.push_back(dohObject(*d));
        } else {
            inv.error(notFound("MSFT_DNSClientDohServerAddress", "ServerAddress", a));
        }
    }
}

void addDoh(Invocation& inv) {
    const std::string addr = inv.str("ServerAddress");
    if (!validDohArgs(inv, addr)) return;
    if (findDoh(inv.state(), addr)) {
        inv.error({"The object already exists.", "ResourceExists", "", "CimException", "Windows System Error 5010"});
        return;
    }
    inv.state().doh.push_back({addr, inv.str("DohTemplate"),
                               inv.has("AllowFallbackToUdp") && inv.get("AllowFallbackToUdp").b,
                               inv.has("AutoUpgrade") && inv.get("AutoUpgrade").b});
}

void setDoh(Invocation& inv) {
    for (const auto& addr : inv.strs("ServerAddress")) {
        if (!validDohArgs(inv, addr)) return;
        DohServer* d = findDoh(inv.state(), addr);
        if (d == nullptr) {
            inv.error(notFound("MSFT_DNSClientDohServerAddress", "ServerAddress", addr));
            continue;
        }
        // Flags not given fall back to False, as Windows documents.
        if (inv.has("DohTemplate")) d->dohTemplate = inv.str("DohTemplate");
        d->allowFallbackToUdp = inv.has("AllowFallbackToUdp") && inv.get("AllowFallbackToUdp").b;
        d->autoUpgrade = inv.has("AutoUpgrade") && inv.get("AutoUpgrade").b;
        if (inv.sw("PassThru")) inv.output.push_back(dohObject(*d));
    }
}

void removeDoh(Invocation& inv) {
    std::vector<std::string> addrs = inv.strs("ServerAddress");
    for (const auto& v : inv.input) {
        if (v.kind == Value::Kind::Object) addrs.push_back(v.obj->key);
    }
    if (addrs.empty() && !inv.piped) {
        inv.fail({"Cannot process command because of one or more missing mandatory parameters: ServerAddress.",
                  "InvalidArgument", "", "ParameterBindingException", "MissingMandatoryParameter"});
    }
    for (const auto& a : addrs) {
        DohServer* d = findDoh(inv.state(), a);
        if (d == nullptr) {
            inv.error(notFound("MSFT_DNSClientDohServerAddress", "ServerAddress", a));
            continue;
        }
        if (inv.sw("PassThru")) inv.output.push_back(dohObject(*d));
        std::erase_if(inv.state().doh, [&](const DohServer& x) { return equalFoldAscii(x.serverAddress, a); });
    }
}

}  // namespace

void addDnsClientCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Get-DnsClientServerAddress",
                   {{"InterfaceIndex", PType::UInts},
                    {"InterfaceAlias", PType::Strings, 0, false, {}, {}},
                    {"AddressFamily", PType::Enums, -1, false, {"Family"}, kFamilies}},
                   true,
                   false,
                   false,
                   getDnsClientServerAddress});
    out.push_back({"Set-DnsClientServerAddress",
                   {{"InterfaceAlias", PType::Strings, 0, false, {}, {}},
                    {"InterfaceIndex", PType::UInts},
                    {"InputObject", PType::Objects},
                    {"ServerAddresses", PType::Strings, -1, false, {"Addresses"}, {}},
                    {"Validate", PType::Switch},
                    {"ResetServerAddresses", PType::Switch, -1, false, {"ResetAddresses"}, {}},
                    {"PassThru", PType::Switch}},
                   true,
                   true,
                   true,
                   setDnsClientServerAddress});

    out.push_back({"Get-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::Strings, 0, false, {}, {}}},
                   true,
                   false,
                   false,
                   getDoh});
    out.push_back({"Add-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::String, 0, true, {}, {}},
                    {"DohTemplate", PType::String, 1, false, {}, {}},
                    {"AllowFallbackToUdp", PType::Bool, 2, false, {}, {}},
                    {"AutoUpgrade", PType::Bool, 3, false, {}, {}}},
                   true,
                   true,
                   false,
                   addDoh});
    out.push_back({"Set-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::Strings, 0, true, {}, {}},
                    {"InputObject", PType::Objects},
                    {"DohTemplate", PType::String, 1, false, {}, {}},
                    {"AllowFallbackToUdp", PType::Bool, 2, false, {}, {}},
                    {"AutoUpgrade", PType::Bool, 3, false, {}, {}},
                    {"PassThru", PType::Switch}},
                   true,
                   true,
                   true,
                   setDoh});
    out.push_back(
        {"Remove-DnsClientDohServerAddress",
         {{"ServerAddress", PType::Strings, 0, false, {}, {}}, {"InputObject", PType::Objects}, {"PassThru", PType::Switch}},
         true,
         true,
         true,
         removeDoh});
    out.push_back({"Clear-DnsClientCache", {{"PassThru", PType::Switch}}, true, true, false, [](Invocation&) {}});
}

}  // namespace zelk::winsim::ps
