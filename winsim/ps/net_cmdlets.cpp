// The network cmdlets of Windows (NetAdapter, NetTCPIP, DnsClient and NetSecurity modules), with
// the parameters their documented syntax lists, acting on the simulated host.
#include <algorithm>
#include <random>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/ps/runtime.h"
#include "winsim/wildcard.h"

namespace zelk::winsim::ps {
namespace {

const std::vector<std::string> kOnOff{"Disabled", "Enabled"};
const std::vector<std::string> kFamilies{"IPv4", "IPv6"};

// Matches each pattern against names; a pattern without wildcards that matches nothing is
// reported through notFoundFor.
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

PsError systemError(const std::string& message, int code) {
    return {message, code == 87 ? "InvalidArgument" : "NotSpecified", "", "CimException",
            "Windows System Error " + std::to_string(code)};
}

bool isAddressLiteral(const std::string& s) { return parseIPv4(s).has_value() || isIPv6Literal(s); }

// ---- NetAdapter ----

Value adapterObject(const Adapter& a) {
    std::string speed = isConnected(a) ? a.linkSpeed : "0 bps";
    std::string mac = a.mac.empty() ? "" : a.mac;
    return makeObject("MSFT_NetAdapter", a.name,
                      {{"Name", Value::string(a.name)},
                       {"InterfaceDescription", Value::string(a.description)},
                       {"ifIndex", Value::integer(a.index)},
                       {"Status", Value::string(a.status)},
                       {"MacAddress", Value::string(mac)},
                       {"LinkSpeed", Value::string(speed)},
                       {"InterfaceAlias", Value::string(a.name)},
                       {"InterfaceIndex", Value::integer(a.index)},
                       {"MtuSize", Value::integer(a.mtu)},
                       {"Hidden", Value::boolean(a.hidden)},
                       {"PnPDeviceID", Value::string(a.pnpDeviceId)}});
}

std::vector<Adapter*> visibleAdapters(Invocation& inv, bool includeHidden) {
    std::vector<Adapter*> out;
    for (auto& a : inv.state().adapters) {
        if (!a.hidden || includeHidden) out.push_back(&a);
    }
    return out;
}

std::vector<Adapter*> selectAdapters(Invocation& inv, const std::string& cimClass) {
    auto items = visibleAdapters(inv, inv.sw("IncludeHidden"));
    items = filterByPatterns(inv, items, inv.strs("Name"), [](const Adapter& a) { return a.name; }, cimClass, "Name");
    items = filterByPatterns(inv, items, inv.strs("InterfaceDescription"), [](const Adapter& a) { return a.description; },
                             cimClass, "InterfaceDescription");
    if (inv.has("InterfaceIndex")) {
        std::vector<Adapter*> kept;
        for (const auto& v : inv.get("InterfaceIndex").items) {
            auto it = std::find_if(items.begin(), items.end(), [&](Adapter* a) { return a->index == v.i; });
            if (it == items.end()) {
                inv.error(notFound(cimClass, "InterfaceIndex", std::to_string(v.i)));
            } else {
                kept.push_back(*it);
            }
        }
        items = kept;
    }
    return items;
}

void getNetAdapter(Invocation& inv) {
    for (Adapter* a : selectAdapters(inv, "MSFT_NetAdapter")) {
        if (inv.sw("Physical") && a->mac.empty()) continue;
        inv.output.push_back(adapterObject(*a));
    }
}

struct Binding {
    const char* id;
    const char* display;
};
const Binding kBindings[] = {{"ms_tcpip", "Internet Protocol Version 4 (TCP/IPv4)"},
                             {"ms_tcpip6", "Internet Protocol Version 6 (TCP/IPv6)"}};

std::vector<const Binding*> selectBindings(Invocation& inv) {
    std::vector<const Binding*> out;
    const auto ids = inv.strs("ComponentID");
    const auto names = inv.strs("DisplayName");
    for (const auto& b : kBindings) {
        bool ok = true;
        if (!ids.empty()) ok = std::any_of(ids.begin(), ids.end(), [&](const std::string& p) { return wildcardMatch(p, b.id); });
        if (ok && !names.empty()) {
            ok = std::any_of(names.begin(), names.end(), [&](const std::string& p) { return wildcardMatch(p, b.display); });
        }
        if (ok) out.push_back(&b);
    }
    return out;
}

void getNetAdapterBinding(Invocation& inv) {
    const auto bindings = selectBindings(inv);
    for (Adapter* a : selectAdapters(inv, "MSFT_NetAdapterBindingSettingData")) {
        if (!isPresent(*a)) continue;
        for (const Binding* b : bindings) {
            const bool enabled = std::string(b->id) == "ms_tcpip6" ? a->ipv6 : true;
            inv.output.push_back(makeObject("MSFT_NetAdapterBindingSettingData", a->name,
                                            {{"Name", Value::string(a->name)},
                                             {"DisplayName", Value::string(b->display)},
                                             {"ComponentID", Value::string(b->id)},
                                             {"Enabled", Value::boolean(enabled)}}));
        }
    }
}

void setNetAdapterBinding(Invocation& inv, bool enable) {
    if (!inv.has("Name") && !inv.has("InterfaceDescription") && !inv.piped) {
        inv.fail({"Cannot process command because of one or more missing mandatory parameters: Name.", "InvalidArgument",
                  "", "ParameterBindingException", "MissingMandatoryParameter"});
    }
    if (!inv.has("ComponentID") && !inv.has("DisplayName")) {
        inv.fail({"winsim: switching every binding of an adapter is not simulated; give -ComponentID", "NotImplemented",
                  "", "NotSupportedException", "winsim"});
    }
    const auto bindings = selectBindings(inv);
    if (bindings.empty()) {
        const auto ids = inv.strs("ComponentID");
        inv.error(notFound("MSFT_NetAdapterBindingSettingData", "ComponentID", ids.empty() ? "" : ids[0]));
        return;
    }
    std::vector<Adapter*> targets;
    if (inv.piped) {
        for (const auto& v : inv.input) {
            if (v.kind != Value::Kind::Object) continue;
            if (Adapter* a = findAdapter(inv.state(), v.obj->key)) targets.push_back(a);
        }
    } else {
        targets = selectAdapters(inv, "MSFT_NetAdapterBindingSettingData");
    }
    for (const Binding* b : bindings) {
        if (std::string(b->id) != "ms_tcpip6") {
            inv.fail({"winsim: only the ms_tcpip6 binding is simulated", "NotImplemented", "", "NotSupportedException",
                      "winsim"});
        }
    }
    for (Adapter* a : targets) {
        a->ipv6 = enable;
        if (inv.sw("PassThru")) {
            inv.output.push_back(makeObject("MSFT_NetAdapterBindingSettingData", a->name,
                                            {{"Name", Value::string(a->name)},
                                             {"DisplayName", Value::string(kBindings[1].display)},
                                             {"ComponentID", Value::string("ms_tcpip6")},
                                             {"Enabled", Value::boolean(enable)}}));
        }
    }
}

// ---- NetTCPIP ----

struct IpInterface {
    Adapter* adapter;  // nullptr: the loopback pseudo-interface
    bool v6;
};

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
        if (!aliases.empty() &&
            std::none_of(aliases.begin(), aliases.end(), [&](const std::string& p) { return wildcardMatch(p, aliasOf(i)); })) {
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
        inv.error({"No matching MSFT_NetIPInterface objects found by CIM query for instances of the "
                   "ROOT/StandardCimv2/MSFT_NetIPInterface class on the  CIM server: SELECT * FROM MSFT_NetIPInterface  "
                   "WHERE ((" + where + ")). Verify query parameters and retry.",
                   "ObjectNotFound", "MSFT_NetIPInterface", "CimJobException", "CmdletizationQuery_NotFound"});
    }
    return out;
}

Value ipInterfaceObject(const IpInterface& i) {
    const Adapter* a = i.adapter;
    const int64_t mtu = a ? a->mtu : 4294967295LL;
    const int64_t metric = a ? a->metric : kLoopbackMetric;
    const bool dhcp = a ? a->dhcp && !i.v6 : false;
    const bool connected = a ? isConnected(*a) : true;
    return makeObject("MSFT_NetIPInterface", aliasOf(i),
                      {{"ifIndex", Value::integer(indexOf(i))},
                       {"InterfaceAlias", Value::string(aliasOf(i))},
                       {"AddressFamily", Value::string(i.v6 ? "IPv6" : "IPv4")},
                       {"NlMtu", Value::integer(mtu)},
                       {"InterfaceMetric", Value::integer(metric)},
                       {"Dhcp", Value::string(dhcp ? "Enabled" : "Disabled")},
                       {"ConnectionState", Value::string(connected ? "Connected" : "Disconnected")},
                       {"PolicyStore", Value::string("ActiveStore")}});
}

void getNetIPInterface(Invocation& inv) {
    for (const auto& i : selectIpInterfaces(inv, inv.has("InterfaceAlias") || inv.has("InterfaceIndex"))) {
        inv.output.push_back(ipInterfaceObject(i));
    }
}

void setNetIPInterface(Invocation& inv) {
    if (!inv.has("InterfaceAlias") && !inv.has("InterfaceIndex") && !inv.piped) {
        inv.fail({"winsim: Set-NetIPInterface without -InterfaceAlias or -InterfaceIndex is not simulated",
                  "NotImplemented", "", "NotSupportedException", "winsim"});
    }
    const auto targets = selectIpInterfaces(inv, true);
    if (targets.empty()) return;
    if (inv.has("NlMtuBytes")) {
        const int64_t mtu = inv.num("NlMtuBytes");
        for (const auto& i : targets) {
            if (mtu < (i.v6 ? 1280 : 576) || mtu > 65535) {
                inv.error(systemError("The parameter is incorrect.", 87));
                return;
            }
        }
    }
    for (const auto& i : targets) {
        if (i.adapter == nullptr || i.v6) continue;
        if (inv.has("NlMtuBytes")) i.adapter->mtu = static_cast<uint32_t>(inv.num("NlMtuBytes"));
        if (inv.has("InterfaceMetric")) i.adapter->metric = static_cast<uint32_t>(inv.num("InterfaceMetric"));
        if (inv.has("Dhcp")) {
            i.adapter->dhcp = inv.str("Dhcp") == "Enabled";
            if (i.adapter->dhcp) {
                const auto lease = i.adapter->lease;
                i.adapter->address = lease ? lease->address : "";
                i.adapter->mask = lease ? lease->mask : "";
                i.adapter->gateway = lease ? lease->gateway : "";
            }
        }
        if (inv.sw("PassThru")) inv.output.push_back(ipInterfaceObject(i));
    }
}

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
        if (j.v6 && std::none_of(out.begin(), out.end(), [&](const IpInterface& k) { return k.adapter == j.adapter && k.v6; })) {
            out.push_back(j);
        }
    }
    for (const auto& p : inv.strs("InterfaceAlias")) {
        if (!hasWildcards(p) && std::none_of(out.begin(), out.end(), [&](const IpInterface& i) { return equalFoldAscii(aliasOf(i), p); })) {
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
    inv.state().doh.push_back({addr, inv.str("DohTemplate"), inv.has("AllowFallbackToUdp") && inv.get("AllowFallbackToUdp").b,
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

// ---- NetSecurity ----

Value ruleObject(const FirewallRule& r) {
    return makeObject("MSFT_NetFirewallRule", r.name,
                      {{"Name", Value::string(r.name)},
                       {"DisplayName", Value::string(r.displayName)},
                       {"Description", Value::string(r.description)},
                       {"DisplayGroup", Value::string(r.group)},
                       {"Group", Value::string(r.group)},
                       {"Enabled", Value::string(r.enabled ? "True" : "False")},
                       {"Profile", Value::string(r.profile)},
                       {"Platform", Value::array({})},
                       {"Direction", Value::string(r.direction)},
                       {"Action", Value::string(r.action)},
                       {"EdgeTraversalPolicy", Value::string("Block")},
                       {"LooseSourceMapping", Value::boolean(false)},
                       {"LocalOnlyMapping", Value::boolean(false)},
                       {"Owner", Value::string("")},
                       {"PrimaryStatus", Value::string("OK")},
                       {"Status", Value::string("The rule was parsed successfully from the store. (65536)")},
                       {"EnforcementStatus", Value::string("NotApplicable")},
                       {"PolicyStoreSource", Value::string("PersistentStore")},
                       {"PolicyStoreSourceType", Value::string("Local")},
                       {"RemoteDynamicKeywordAddresses", Value::array({})},
                       {"PolicyAppId", Value::string("")}});
}

std::vector<FirewallRule*> selectRules(Invocation& inv) {
    if (inv.has("Name") && inv.has("DisplayName")) {
        inv.fail({"Parameter set cannot be resolved using the specified named parameters.", "InvalidArgument", "",
                  "ParameterBindingException", "AmbiguousParameterSet"});
    }
    std::vector<FirewallRule*> items;
    for (auto& r : inv.state().firewallRules) items.push_back(&r);
    items = filterByPatterns(inv, items, inv.strs("Name"), [](const FirewallRule& r) { return r.name; },
                             "MSFT_NetFirewallRule", "Name");
    items = filterByPatterns(inv, items, inv.strs("DisplayName"), [](const FirewallRule& r) { return r.displayName; },
                             "MSFT_NetFirewallRule", "DisplayName");
    auto keep = [&](const char* param, auto field) {
        const auto wanted = inv.strs(param);
        if (wanted.empty()) return;
        std::erase_if(items, [&](FirewallRule* r) {
            return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& w) { return equalFoldAscii(w, field(*r)); });
        });
    };
    keep("Direction", [](const FirewallRule& r) { return r.direction; });
    keep("Action", [](const FirewallRule& r) { return r.action; });
    keep("Enabled", [](const FirewallRule& r) { return std::string(r.enabled ? "True" : "False"); });
    return items;
}

void getRule(Invocation& inv) {
    for (FirewallRule* r : selectRules(inv)) inv.output.push_back(ruleObject(*r));
}

void removeRule(Invocation& inv) {
    std::vector<std::string> names;
    if (inv.piped) {
        for (const auto& v : inv.input) {
            if (v.kind == Value::Kind::Object && v.obj->type.find("NetFirewallRule") != std::string::npos) names.push_back(v.obj->key);
        }
    } else {
        if (!inv.sw("All") && !inv.has("Name") && !inv.has("DisplayName") && !inv.has("Direction") && !inv.has("Action")) {
            inv.fail({"winsim: Remove-NetFirewallRule without a filter removes every rule and is not simulated",
                      "NotImplemented", "", "NotSupportedException", "winsim"});
        }
        for (FirewallRule* r : selectRules(inv)) names.push_back(r->name);
    }
    auto& rules = inv.state().firewallRules;
    for (const auto& n : names) {
        auto it = std::find_if(rules.begin(), rules.end(), [&](const FirewallRule& r) { return r.name == n; });
        if (it == rules.end()) continue;
        if (inv.sw("PassThru")) inv.output.push_back(ruleObject(*it));
        rules.erase(it);
    }
}

std::string newGuid() {
    static std::mt19937_64 rng{std::random_device{}()};
    const uint64_t a = rng(), b = rng();
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(0x4000 | (a & 0x0FFF)),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

bool validPort(const std::string& p) {
    static const char* const keywords[] = {"Any", "RPC", "RPCEPMap", "RPC-EPMap", "IPHTTPS", "IPHTTPSIn", "IPHTTPSOut",
                                           "Teredo", "PlayToDiscovery", "mDNS", "DHCP", "Ply2Disc"};
    for (const char* k : keywords) {
        if (equalFoldAscii(k, p)) return true;
    }
    auto number = [](const std::string& t) {
        int64_t v = 0;
        return parseInt64(t, v) && v >= 0 && v <= 65535;
    };
    const auto dash = p.find('-');
    if (dash == std::string::npos) return number(p);
    return number(p.substr(0, dash)) && number(p.substr(dash + 1));
}

bool validRemoteAddress(const std::string& a) {
    static const char* const keywords[] = {"Any", "LocalSubnet", "DNS", "DHCP", "WINS", "DefaultGateway", "Internet",
                                           "Intranet", "IntranetRemoteAccess", "PlayToDevice"};
    for (const char* k : keywords) {
        const std::string kw = k;
        if (equalFoldAscii(kw, a) || equalFoldAscii(kw + "4", a) || equalFoldAscii(kw + "6", a)) return true;
    }
    if (isAddressLiteral(a)) return true;
    if (const auto slash = a.find('/'); slash != std::string::npos) {
        const std::string host = a.substr(0, slash), bits = a.substr(slash + 1);
        int64_t n = 0;
        if (parseIPv4(host)) return parseInt64(bits, n) ? (n >= 0 && n <= 32) : parseIPv4(bits).has_value();
        return isIPv6Literal(host) && parseInt64(bits, n) && n >= 0 && n <= 128;
    }
    if (const auto dash = a.find('-'); dash != std::string::npos) {
        return isAddressLiteral(a.substr(0, dash)) && isAddressLiteral(a.substr(dash + 1));
    }
    return false;
}

void newRule(Invocation& inv) {
    FirewallRule r;
    r.name = inv.has("Name") ? inv.str("Name") : newGuid();
    r.displayName = inv.str("DisplayName");
    r.description = inv.str("Description");
    r.group = inv.str("Group");
    if (inv.has("Enabled")) r.enabled = inv.str("Enabled") == "True";
    if (inv.has("Direction")) r.direction = inv.str("Direction");
    if (inv.has("Action")) r.action = inv.str("Action");
    if (inv.has("Profile")) r.profile = join(inv.strs("Profile"), ", ");
    if (inv.has("Program")) r.program = inv.str("Program");
    if (inv.has("Protocol")) {
        const std::string p = inv.str("Protocol");
        int64_t n = 0;
        bool ok = false;
        for (const char* known : {"TCP", "UDP", "ICMPv4", "ICMPv6", "Any"}) {
            if (equalFoldAscii(known, p)) {
                r.protocol = known;
                ok = true;
            }
        }
        if (!ok && parseInt64(p, n) && n >= 0 && n <= 255) {
            r.protocol = n == 6 ? "TCP" : n == 17 ? "UDP" : p;
            ok = true;
        }
        if (!ok) {
            inv.error(systemError("The parameter is incorrect.", 87));
            return;
        }
    }
    for (const char* param : {"LocalPort", "RemotePort"}) {
        if (!inv.has(param)) continue;
        if (r.protocol != "TCP" && r.protocol != "UDP") {
            inv.error({"The port parameter can only be used with the TCP or UDP protocol.", "InvalidArgument", "",
                       "CimException", "Windows System Error 87"});
            return;
        }
        for (const auto& p : inv.strs(param)) {
            if (!validPort(p)) {
                inv.error(systemError("The port is invalid. When Protocol is TCP or UDP, individual ports or ranges are "
                                      "allowed. Also, the following port keywords are allowed on certain places: Any, "
                                      "RPC, RPCEPMap, IPHTTPS, IPHTTPSIn, IPHTTPSOut, Teredo, PlayToDiscovery, mDNS, DHCP, Ply2Disc.",
                                      87));
                return;
            }
        }
        (std::string(param) == "LocalPort" ? r.localPort : r.remotePort) = inv.strs(param);
    }
    for (const char* param : {"LocalAddress", "RemoteAddress"}) {
        if (!inv.has(param)) continue;
        for (const auto& a : inv.strs(param)) {
            if (!validRemoteAddress(a)) {
                inv.error(systemError("The address is invalid. Addresses may be specified as IP addresses, ranges, or "
                                      "subnets. Also, the following address keywords are allowed in certain places: "
                                      "LocalSubnet, DNS, DHCP, WINS, DefaultGateway, Internet, Intranet, "
                                      "IntranetRemoteAccess, PlayToDevice. Keywords can be restricted to IPv4 or IPv6 by "
                                      "appending a 4 or 6 (for example, DefaultGateway4 or DefaultGateway6).",
                                      87));
                return;
            }
        }
        (std::string(param) == "LocalAddress" ? r.localAddress : r.remoteAddress) = inv.strs(param);
    }
    auto& rules = inv.state().firewallRules;
    if (std::any_of(rules.begin(), rules.end(), [&](const FirewallRule& x) { return equalFoldAscii(x.name, r.name); })) {
        inv.error({"Cannot create a file when that file already exists.", "ResourceExists", "", "CimException",
                   "Windows System Error 183"});
        return;
    }
    rules.push_back(r);
    inv.output.push_back(ruleObject(r));
}

std::vector<ParamSpec> ruleFilterParams() {
    const std::vector<std::string> onOff{"True", "False"};
    return {{"All", PType::Switch},
            {"Name", PType::Strings, 0, false, {"ID"}, {}},
            {"DisplayName", PType::Strings},
            {"Description", PType::Strings},
            {"DisplayGroup", PType::Strings},
            {"Group", PType::Strings},
            {"Enabled", PType::Enums, -1, false, {}, onOff},
            {"Direction", PType::Enums, -1, false, {}, {"Inbound", "Outbound"}},
            {"Action", PType::Enums, -1, false, {}, {"NotConfigured", "Allow", "Block"}},
            {"EdgeTraversalPolicy", PType::Enums, -1, false, {}, {"Block", "Allow", "DeferToUser", "DeferToApp"}},
            {"LooseSourceMapping", PType::Objects},
            {"LocalOnlyMapping", PType::Objects},
            {"Owner", PType::Strings},
            {"PrimaryStatus", PType::Strings},
            {"Status", PType::Strings},
            {"PolicyStoreSource", PType::Strings},
            {"PolicyStoreSourceType", PType::Strings},
            {"PolicyStore", PType::String},
            {"GPOSession", PType::String},
            {"TracePolicyStore", PType::Switch},
            {"AssociatedNetFirewallAddressFilter", PType::Object},
            {"AssociatedNetFirewallApplicationFilter", PType::Object},
            {"AssociatedNetFirewallInterfaceFilter", PType::Object},
            {"AssociatedNetFirewallPortFilter", PType::Object},
            {"AssociatedNetFirewallProfile", PType::Object},
            {"AssociatedNetFirewallSecurityFilter", PType::Object},
            {"AssociatedNetFirewallServiceFilter", PType::Object},
            {"AssociatedNetIPsecRule", PType::Object}};
}

std::vector<ParamSpec> ipInterfaceSettings() {
    std::vector<ParamSpec> v;
    for (const char* onOff : {"AdvertiseDefaultRoute", "Advertising", "AutomaticMetric", "ClampMss", "Dhcp",
                              "DirectedMacWolPattern", "EcnMarking", "ForceArpNdWolPattern", "Forwarding",
                              "IgnoreDefaultRoutes", "ManagedAddressConfiguration", "NeighborDiscoverySupported",
                              "NeighborUnreachabilityDetection", "OtherStatefulConfiguration", "RouterDiscovery",
                              "WeakHostReceive", "WeakHostSend"}) {
        v.push_back({onOff, PType::Enum, -1, false, {}, onOff == std::string("RouterDiscovery")
                                                            ? std::vector<std::string>{"Disabled", "Enabled", "ControlledByDHCP"}
                                                            : kOnOff});
    }
    for (const char* n : {"AdvertisedRouterLifetime", "BaseReachableTimeMs", "CurrentHopLimit", "DadRetransmitTimeMs",
                          "DadTransmits", "InterfaceMetric", "NlMtuBytes", "ReachableTimeMs", "RetransmitTimeMs"}) {
        v.push_back({n, PType::UInt});
    }
    return v;
}

}  // namespace

void addNetworkCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Get-NetAdapter",
                   {{"Name", PType::Strings, 0, false, {"ifAlias", "InterfaceAlias"}, {}},
                    {"InterfaceDescription", PType::Strings, -1, false, {"ifDesc"}, {}},
                    {"InterfaceIndex", PType::UInts, -1, false, {"ifIndex"}, {}},
                    {"IncludeHidden", PType::Switch},
                    {"Physical", PType::Switch}},
                   true, false, false, getNetAdapter});
    const std::vector<ParamSpec> bindingParams{{"Name", PType::Strings, 0, false, {"ifAlias", "InterfaceAlias"}, {}},
                                               {"InterfaceDescription", PType::Strings, -1, false, {"ifDesc"}, {}},
                                               {"ComponentID", PType::Strings},
                                               {"DisplayName", PType::Strings},
                                               {"IncludeHidden", PType::Switch},
                                               {"AllBindings", PType::Switch}};
    out.push_back({"Get-NetAdapterBinding", bindingParams, true, false, false, getNetAdapterBinding});
    auto withPass = bindingParams;
    withPass.push_back({"PassThru", PType::Switch});
    withPass.push_back({"InputObject", PType::Objects});
    out.push_back({"Enable-NetAdapterBinding", withPass, true, true, true, [](Invocation& i) { setNetAdapterBinding(i, true); }});
    out.push_back({"Disable-NetAdapterBinding", withPass, true, true, true, [](Invocation& i) { setNetAdapterBinding(i, false); }});

    std::vector<ParamSpec> ipSelect{{"InterfaceAlias", PType::Strings, 0, false, {"ifAlias"}, {}},
                                    {"InterfaceIndex", PType::UInts, -1, false, {"ifIndex"}, {}},
                                    {"AddressFamily", PType::Enums, -1, false, {"Family"}, kFamilies},
                                    {"PolicyStore", PType::String},
                                    {"IncludeAllCompartments", PType::Switch}};
    auto getIp = ipSelect;
    for (auto& p : ipInterfaceSettings()) {
        p.type = p.type == PType::UInt ? PType::UInts : PType::Enums;
        if (p.name == "NlMtuBytes") p.name = "NlMtuBytes";
        getIp.push_back(p);
    }
    getIp.push_back({"ConnectionState", PType::Enums, -1, false, {}, {"Disconnected", "Connected"}});
    out.push_back({"Get-NetIPInterface", getIp, true, false, false, getNetIPInterface});
    auto setIp = ipSelect;
    for (auto& p : ipInterfaceSettings()) setIp.push_back(p);
    setIp.push_back({"PassThru", PType::Switch});
    setIp.push_back({"InputObject", PType::Objects});
    out.push_back({"Set-NetIPInterface", setIp, true, true, true, setNetIPInterface});

    out.push_back({"Get-DnsClientServerAddress",
                   {{"InterfaceIndex", PType::UInts}, {"InterfaceAlias", PType::Strings, 0, false, {}, {}},
                    {"AddressFamily", PType::Enums, -1, false, {"Family"}, kFamilies}},
                   true, false, false, getDnsClientServerAddress});
    out.push_back({"Set-DnsClientServerAddress",
                   {{"InterfaceAlias", PType::Strings, 0, false, {}, {}},
                    {"InterfaceIndex", PType::UInts},
                    {"InputObject", PType::Objects},
                    {"ServerAddresses", PType::Strings, -1, false, {"Addresses"}, {}},
                    {"Validate", PType::Switch},
                    {"ResetServerAddresses", PType::Switch, -1, false, {"ResetAddresses"}, {}},
                    {"PassThru", PType::Switch}},
                   true, true, true, setDnsClientServerAddress});

    out.push_back({"Get-DnsClientDohServerAddress", {{"ServerAddress", PType::Strings, 0, false, {}, {}}}, true, false,
                   false, getDoh});
    out.push_back({"Add-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::String, 0, true, {}, {}},
                    {"DohTemplate", PType::String, 1, false, {}, {}},
                    {"AllowFallbackToUdp", PType::Bool, 2, false, {}, {}},
                    {"AutoUpgrade", PType::Bool, 3, false, {}, {}}},
                   true, true, false, addDoh});
    out.push_back({"Set-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::Strings, 0, true, {}, {}},
                    {"InputObject", PType::Objects},
                    {"DohTemplate", PType::String, 1, false, {}, {}},
                    {"AllowFallbackToUdp", PType::Bool, 2, false, {}, {}},
                    {"AutoUpgrade", PType::Bool, 3, false, {}, {}},
                    {"PassThru", PType::Switch}},
                   true, true, true, setDoh});
    out.push_back({"Remove-DnsClientDohServerAddress",
                   {{"ServerAddress", PType::Strings, 0, false, {}, {}}, {"InputObject", PType::Objects},
                    {"PassThru", PType::Switch}},
                   true, true, true, removeDoh});
    out.push_back({"Clear-DnsClientCache", {{"PassThru", PType::Switch}}, true, true, false, [](Invocation&) {}});

    out.push_back({"Get-NetFirewallRule", ruleFilterParams(), true, false, false, getRule});
    auto removeParams = ruleFilterParams();
    removeParams.push_back({"InputObject", PType::Objects});
    removeParams.push_back({"PassThru", PType::Switch});
    out.push_back({"Remove-NetFirewallRule", removeParams, true, true, true, removeRule});
    out.push_back({"New-NetFirewallRule",
                   {{"PolicyStore", PType::String},
                    {"GPOSession", PType::String},
                    {"Name", PType::String, -1, false, {"ID"}, {}},
                    {"DisplayName", PType::String, -1, true, {}, {}},
                    {"Description", PType::String},
                    {"Group", PType::String},
                    {"Enabled", PType::Enum, -1, false, {}, {"True", "False"}},
                    {"Profile", PType::Enums, -1, false, {}, {"Any", "Domain", "Private", "Public", "NotApplicable"}},
                    {"Platform", PType::Strings},
                    {"Direction", PType::Enum, -1, false, {}, {"Inbound", "Outbound"}},
                    {"Action", PType::Enum, -1, false, {}, {"NotConfigured", "Allow", "Block"}},
                    {"EdgeTraversalPolicy", PType::Enum, -1, false, {}, {"Block", "Allow", "DeferToUser", "DeferToApp"}},
                    {"LooseSourceMapping", PType::Bool},
                    {"LocalOnlyMapping", PType::Bool},
                    {"Owner", PType::String},
                    {"LocalAddress", PType::Strings},
                    {"RemoteAddress", PType::Strings},
                    {"Protocol", PType::String},
                    {"LocalPort", PType::Strings},
                    {"RemotePort", PType::Strings},
                    {"IcmpType", PType::Strings},
                    {"DynamicTarget", PType::Enum, -1, false, {"DynamicTransport"},
                     {"Any", "ProximityApps", "ProximitySharing", "WifiDirectPrinting", "WifiDirectDisplay", "WifiDirectDevices"}},
                    {"Program", PType::String},
                    {"Package", PType::String},
                    {"Service", PType::String},
                    {"InterfaceAlias", PType::Strings},
                    {"InterfaceType", PType::Enum, -1, false, {}, {"Any", "Wired", "Wireless", "RemoteAccess"}},
                    {"LocalUser", PType::String},
                    {"RemoteUser", PType::String},
                    {"RemoteMachine", PType::String},
                    {"Authentication", PType::Enum, -1, false, {}, {"NotRequired", "Required", "NoEncap"}},
                    {"Encryption", PType::Enum, -1, false, {}, {"NotRequired", "Required", "Dynamic"}},
                    {"OverrideBlockRules", PType::Bool}},
                   true, true, false, newRule});
}

}  // namespace zelk::winsim::ps
