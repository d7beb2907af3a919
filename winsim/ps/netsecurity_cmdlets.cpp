// The NetSecurity cmdlets: firewall rules and profiles.
#include <algorithm>
#include <cstdio>
#include <random>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/ps/cmdlet_support.h"

namespace zelk::winsim::ps {
namespace {

// ---- NetSecurity ----

Value ruleObject(const FirewallRule& r) {
    // Only the name, display name, description, group, enabled flag, profile, direction and action
    // come from the rule; every other field is a constant. Group and DisplayGroup both carry
    // r.group. Enabled is the text "True" or "False", not a boolean, matching the Enabled enum
    // choices.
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

// Naming rules both by Name and by DisplayName is rejected as an ambiguous parameter set. The rule
// list is then narrowed by the Name, DisplayName, Group and DisplayGroup patterns, and after that
// by exact Direction, Action and Enabled values. The returned pointers refer into the rule store.
std::vector<FirewallRule*> selectRules(Invocation& inv) {
    if (inv.has("Name") && inv.has("DisplayName")) {
        inv.fail({"Parameter set cannot be resolved using the specified named parameters.", "InvalidArgument", "",
                  "ParameterBindingException", "AmbiguousParameterSet"});
    }
    std::vector<FirewallRule*> items;
    for (auto& r : inv.state().firewallRules) items.push_back(&r);
    items = filterByPatterns(
        inv, items, inv.strs("Name"), [](const FirewallRule& r) { return r.name; }, "MSFT_NetFirewallRule", "Name");
    items = filterByPatterns(
        inv, items, inv.strs("DisplayName"), [](const FirewallRule& r) { return r.displayName; }, "MSFT_NetFirewallRule",
        "DisplayName");
    // For a parameter that was given, erases every rule whose field equals none of the wanted
    // values, comparing ASCII case-insensitively; -Direction inbound therefore keeps a rule whose
    // direction is "Inbound". An absent parameter filters nothing. field is a generic callable, so
    // each call site supplies its own accessor.
    auto keep = [&](const char* param, auto field) {
        const auto wanted = inv.strs(param);
        if (wanted.empty()) return;
        std::erase_if(items, [&](FirewallRule* r) {
            return std::none_of(wanted.begin(), wanted.end(),
                                [&](const std::string& w) { return equalFoldAscii(w, field(*r)); });
        });
    };
    items = filterByPatterns(
        inv, items, inv.strs("Group"), [](const FirewallRule& r) { return r.group; }, "MSFT_NetFirewallRule", "Group");
    // DisplayGroup matches against the same r.group field as Group.
    items = filterByPatterns(
        inv, items, inv.strs("DisplayGroup"), [](const FirewallRule& r) { return r.group; }, "MSFT_NetFirewallRule",
        "DisplayGroup");
    keep("Direction", [](const FirewallRule& r) { return r.direction; });
    keep("Action", [](const FirewallRule& r) { return r.action; });
    // Enabled is matched as the text "True"/"False", the same spelling ruleObject writes.
    keep("Enabled", [](const FirewallRule& r) { return std::string(r.enabled ? "True" : "False"); });
    return items;
}

void getRule(Invocation& inv) {
    for (FirewallRule* r : selectRules(inv)) inv.output.push_back(ruleObject(*r));
}

// The rules a filter cmdlet reads: those piped in (or given with -AssociatedNetFirewallRule), or
// every rule with -All.
std::vector<const FirewallRule*> associatedRules(Invocation& inv) {
    // Pipeline input is copied first. An -AssociatedNetFirewallRule array is flattened one level
    // into that copy, and a single value is appended as is.
    std::vector<Value> given = inv.input;
    if (inv.has("AssociatedNetFirewallRule")) {
        const Value& v = inv.get("AssociatedNetFirewallRule");
        if (v.kind == Value::Kind::Array) {
            given.insert(given.end(), v.items.begin(), v.items.end());
        } else {
            given.push_back(v);
        }
    }
    std::vector<const FirewallRule*> out;
    // The result follows the store's rule order, not the order given, and each rule appears at
    // most once even when it is passed twice. A given value counts only if it is an object of
    // exactly type MSFT_NetFirewallRule whose key equals the rule name case-sensitively.
    for (const auto& r : inv.state().firewallRules) {
        const bool wanted = inv.sw("All") || std::any_of(given.begin(), given.end(), [&](const Value& v) {
                                return v.kind == Value::Kind::Object && v.obj->type == "MSFT_NetFirewallRule" &&
                                       v.obj->key == r.name;
                            });
        if (wanted) out.push_back(&r);
    }
    return out;
}

// Get-NetFirewallPortFilter: the protocol and ports of each rule, as the rule was made.
void getPortFilter(Invocation& inv) {
    for (const FirewallRule* r : associatedRules(inv)) {
        // The filter object is keyed by the rule name. IcmpType and DynamicTarget are always
        // "Any".
        inv.output.push_back(makeObject("MSFT_NetProtocolPortFilter", r->name,
                                        {{"InstanceID", Value::string(r->name)},
                                         {"Protocol", Value::string(r->protocol)},
                                         {"LocalPort", Value::strings(r->localPort)},
                                         {"RemotePort", Value::strings(r->remotePort)},
                                         {"IcmpType", Value::string("Any")},
                                         {"DynamicTarget", Value::string("Any")}}));
    }
}

// Get-NetFirewallAddressFilter: the local and remote addresses of each rule.
void getAddressFilter(Invocation& inv) {
    for (const FirewallRule* r : associatedRules(inv)) {
        // LocalIP and RemoteIP repeat the LocalAddress and RemoteAddress lists.
        inv.output.push_back(makeObject("MSFT_NetAddressFilter", r->name,
                                        {{"InstanceID", Value::string(r->name)},
                                         {"LocalAddress", Value::strings(r->localAddress)},
                                         {"RemoteAddress", Value::strings(r->remoteAddress)},
                                         {"LocalIP", Value::strings(r->localAddress)},
                                         {"RemoteIP", Value::strings(r->remoteAddress)}}));
    }
}

// Names are collected first and rules are erased by name afterwards. Erasing from the vector
// invalidates pointers at and after the erased element, so erasing through the pointers from
// selectRules could dangle.
void removeRule(Invocation& inv) {
    std::vector<std::string> names;
    if (inv.piped) {
        for (const auto& v : inv.input) {
            // Piped objects count if their type merely contains "NetFirewallRule", which is looser
            // than the exact type check in associatedRules.
            if (v.kind == Value::Kind::Object && v.obj->type.find("NetFirewallRule") != std::string::npos)
                names.push_back(v.obj->key);
        }
    } else {
        // At least one selector must be present. -All passes this guard, and since selectRules
        // does not read All, -All with no other filter selects every rule.
        if (!inv.sw("All") && !inv.has("Name") && !inv.has("DisplayName") && !inv.has("Direction") && !inv.has("Action")) {
            inv.fail({"winsim: Remove-NetFirewallRule without a filter removes every rule and is not simulated",
                      "NotImplemented", "", "NotSupportedException", "winsim"});
        }
        for (FirewallRule* r : selectRules(inv)) names.push_back(r->name);
    }
    auto& rules = inv.state().firewallRules;
    for (const auto& n : names) {
        auto it = std::find_if(rules.begin(), rules.end(), [&](const FirewallRule& r) { return r.name == n; });
        // A name already removed, or a piped key with no matching rule, is skipped.
        if (it == rules.end()) continue;
        // The PassThru object is built before erase, while the iterator still points at the rule.
        if (inv.sw("PassThru")) inv.output.push_back(ruleObject(*it));
        rules.erase(it);
    }
}

// Builds a braced, version-4-style GUID from 128 random bits. The generator is per thread and
// seeded once from std::random_device. The third group is forced to start with 4, and the top two
// bits of the fourth group are forced to 10. The 48-byte buffer holds the 38 characters plus the
// terminator.
std::string newGuid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const uint64_t a = rng(), b = rng();
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(0x4000 | (a & 0x0FFF)),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
    return buf;
}

// A port is valid as a keyword (case-insensitive), a single number from 0 to 65535, or a range
// "low-high" of two such numbers. For example, "8080" and "80-443" are valid, while "70000" is
// not.
bool validPort(const std::string& p) {
    static const char* const keywords[] = {"Any",        "RPC",    "RPCEPMap",        "RPC-EPMap", "IPHTTPS", "IPHTTPSIn",
                                           "IPHTTPSOut", "Teredo", "PlayToDiscovery", "mDNS",      "DHCP",    "Ply2Disc"};
    // Keywords are checked before the dash split, so "RPC-EPMap" is accepted as a keyword rather
    // than parsed as a range.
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

// Used for both local and remote addresses. An address is valid as a keyword (optionally suffixed
// with 4 or 6, as in DNS6), a single address literal, a subnet, or a range "a-b" of two literals.
bool validRemoteAddress(const std::string& a) {
    static const char* const keywords[] = {
        "Any",      "LocalSubnet",          "DNS",         "DHCP", "WINS", "DefaultGateway", "Internet",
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

// The rule is built and validated in a local copy and appended only after every check passes. Any
// error return therefore leaves the rule store unchanged. Without -Name, the rule gets a new GUID
// as its name.
void newRule(Invocation& inv) {
    FirewallRule r;
    r.name = inv.has("Name") ? inv.str("Name") : newGuid();
    r.displayName = inv.str("DisplayName");
    r.description = inv.str("Description");
    r.group = inv.str("Group");
    if (inv.has("Enabled")) r.enabled = inv.str("Enabled") == "True";
    if (inv.has("Direction")) r.direction = inv.str("Direction");
    if (inv.has("Action")) r.action = inv.str("Action");
    // Several -Profile values are stored as one string joined with ", ".
    if (inv.has("Profile")) r.profile = join(inv.strs("Profile"), ", ");
    if (inv.has("Program")) r.program = inv.str("Program");
    if (inv.has("Protocol")) {
        const std::string p = inv.str("Protocol");
        int64_t n = 0;
        bool ok = false;
        // A known protocol name is stored in the canonical spelling listed here, so "tcp" becomes
        // "TCP".
        for (const char* known : {"TCP", "UDP", "ICMPv4", "ICMPv6", "Any"}) {
            if (equalFoldAscii(known, p)) {
                r.protocol = known;
                ok = true;
            }
        }
        if (!ok && parseInt64(p, n) && n >= 0 && n <= 255) {
            // A numeric protocol from 0 to 255 is accepted. 6 and 17 map to TCP and UDP, so "6"
            // allows ports; any other number, such as "47", is stored as the given text.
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
        // Ports require the protocol as set so far to be TCP or UDP. That is the rule's default
        // protocol when -Protocol is absent.
        if (r.protocol != "TCP" && r.protocol != "UDP") {
            inv.error({"The port parameter can only be used with the TCP or UDP protocol.", "InvalidArgument", "",
                       "CimException", "Windows System Error 87"});
            return;
        }
        for (const auto& p : inv.strs(param)) {
            if (!validPort(p)) {
                inv.error(systemError(
                    "The port is invalid. When Protocol is TCP or UDP, individual ports or ranges are "
                    "allowed. Also, the following port keywords are allowed on certain places: Any, "
                    "RPC, RPCEPMap, IPHTTPS, IPHTTPSIn, IPHTTPSOut, Teredo, PlayToDiscovery, mDNS, DHCP, Ply2Disc.",
                    87));
                return;
            }
        }
        (std::string(param) == "LocalPort" ? r.localPort : r.remotePort) = inv.strs(param);
    }
    if (inv.has("InterfaceAlias")) r.interfaceAlias = inv.strs("InterfaceAlias");
    for (const char* param : {"LocalAddress", "RemoteAddress"}) {
        if (!inv.has(param)) continue;
        for (const auto& a : inv.strs(param)) {
            if (!validRemoteAddress(a)) {
                inv.error(
                    systemError("The address is invalid. Addresses may be specified as IP addresses, ranges, or "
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
    // Names are compared ASCII case-insensitively, so "Web" clashes with an existing "web". This
    // check runs last, after all parameter validation.
    if (std::any_of(rules.begin(), rules.end(), [&](const FirewallRule& x) { return equalFoldAscii(x.name, r.name); })) {
        inv.error({"Cannot create a file when that file already exists.", "ResourceExists", "", "CimException",
                   "Windows System Error 183"});
        return;
    }
    rules.push_back(r);
    inv.output.push_back(ruleObject(r));
}

// ---- profiles ----

Value profileObject(const FirewallProfile& p) {
    // Only the name, enabled state and default actions come from the profile; every other field is
    // a constant. Enabled is a string because it can also hold NotConfigured.
    return makeObject("MSFT_NetFirewallProfile", p.name,
                      {{"Name", Value::string(p.name)},
                       {"Enabled", Value::string(p.enabled)},
                       {"DefaultInboundAction", Value::string(p.defaultInboundAction)},
                       {"DefaultOutboundAction", Value::string(p.defaultOutboundAction)},
                       {"AllowInboundRules", Value::string("NotConfigured")},
                       {"AllowLocalFirewallRules", Value::string("NotConfigured")},
                       {"AllowLocalIPsecRules", Value::string("NotConfigured")},
                       {"AllowUserApps", Value::string("NotConfigured")},
                       {"AllowUserPorts", Value::string("NotConfigured")},
                       {"AllowUnicastResponseToMulticast", Value::string("NotConfigured")},
                       {"NotifyOnListen", Value::string("True")},
                       {"EnableStealthModeForIPsec", Value::string("NotConfigured")},
                       {"LogFileName", Value::string("%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log")},
                       {"LogMaxSizeKilobytes", Value::integer(4096)},
                       {"LogAllowed", Value::string("False")},
                       {"LogBlocked", Value::string("False")},
                       {"LogIgnored", Value::string("NotConfigured")},
                       {"DisabledInterfaceAliases", Value::strings({"NotConfigured"})}});
}

std::vector<FirewallProfile*> selectProfiles(Invocation& inv) {
    std::vector<FirewallProfile*> items;
    // Piped objects must be exactly MSFT_NetFirewallProfile and are looked up by key; unknown keys
    // are dropped. The Name filter is not applied to piped input.
    if (inv.piped) {
        for (const auto& v : inv.input) {
            if (v.kind != Value::Kind::Object || v.obj->type != "MSFT_NetFirewallProfile") continue;
            if (FirewallProfile* p = findFirewallProfile(inv.state(), v.obj->key)) items.push_back(p);
        }
        return items;
    }
    for (auto& p : inv.state().firewallProfiles) items.push_back(&p);
    return filterByPatterns(
        inv, items, inv.strs("Name"), [](const FirewallProfile& p) { return p.name; }, "MSFT_NetFirewallProfile", "Name");
}

void getProfile(Invocation& inv) {
    for (FirewallProfile* p : selectProfiles(inv)) inv.output.push_back(profileObject(*p));
}

void setProfile(Invocation& inv) {
    // A profile must be piped, named by -Name (alias -Profile), or covered by -All. selectProfiles
    // does not read All, so -All with no name selects every profile.
    if (!inv.piped && !inv.has("Name") && !inv.sw("All")) {
        inv.fail({"winsim: Set-NetFirewallProfile without -Profile or -All is not simulated", "NotImplemented", "",
                  "NotSupportedException", "winsim"});
    }
    for (FirewallProfile* p : selectProfiles(inv)) {
        // Only the settings that were given are changed, stored exactly as the enum text.
        if (inv.has("Enabled")) p->enabled = inv.str("Enabled");
        if (inv.has("DefaultInboundAction")) p->defaultInboundAction = inv.str("DefaultInboundAction");
        if (inv.has("DefaultOutboundAction")) p->defaultOutboundAction = inv.str("DefaultOutboundAction");
        if (inv.sw("PassThru")) inv.output.push_back(profileObject(*p));
    }
}

// Get- and Set-NetFirewallProfile share these parameters; -Name is positional 0 with the alias
// Profile.
std::vector<ParamSpec> profileParams() {
    return {{"All", PType::Switch},
            {"Name", PType::Strings, 0, false, {"Profile"}, {}},
            {"PolicyStore", PType::String},
            {"GPOSession", PType::String}};
}

// Get-NetFirewallRule and Remove-NetFirewallRule share this list. Of these parameters, only Name,
// DisplayName, Group, DisplayGroup, Direction, Action and Enabled change which rules selectRules
// returns.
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

}  // namespace

void addNetSecurityCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Get-NetFirewallProfile", profileParams(), true, false, false, getProfile});
    // The profile setter's Enabled accepts NotConfigured as a third value beside True and False.
    const std::vector<std::string> gpoBoolean{"False", "True", "NotConfigured"};
    const std::vector<std::string> action{"NotConfigured", "Allow", "Block"};
    auto setParams = profileParams();
    setParams.push_back({"Enabled", PType::Enum, -1, false, {}, gpoBoolean});
    setParams.push_back({"DefaultInboundAction", PType::Enum, -1, false, {}, action});
    setParams.push_back({"DefaultOutboundAction", PType::Enum, -1, false, {}, action});
    setParams.push_back({"PassThru", PType::Switch});
    setParams.push_back({"InputObject", PType::Objects});
    out.push_back({"Set-NetFirewallProfile", setParams, true, true, true, setProfile});
    out.push_back({"Get-NetFirewallRule", ruleFilterParams(), true, false, false, getRule});
    // Get-NetFirewallPortFilter and Get-NetFirewallAddressFilter share this list and both resolve
    // their rules through associatedRules.
    const std::vector<ParamSpec> filterParams{{"All", PType::Switch},
                                              {"AssociatedNetFirewallRule", PType::Object},
                                              {"PolicyStore", PType::String},
                                              {"GPOSession", PType::String}};
    out.push_back({"Get-NetFirewallPortFilter", filterParams, true, false, true, getPortFilter});
    out.push_back({"Get-NetFirewallAddressFilter", filterParams, true, false, true, getAddressFilter});
    // Removal accepts the same filters as Get-NetFirewallRule plus pipeline input and -PassThru.
    auto removeParams = ruleFilterParams();
    removeParams.push_back({"InputObject", PType::Objects});
    removeParams.push_back({"PassThru", PType::Switch});
    out.push_back({"Remove-NetFirewallRule", removeParams, true, true, true, removeRule});
    // -Name here takes a single string, with the alias ID. Of the many parameters accepted,
    // newRule reads only the name, text fields, enabled state, direction, action, profile,
    // program, protocol, ports, interface aliases and addresses.
    out.push_back(
        {"New-NetFirewallRule",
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
          {"DynamicTarget",
           PType::Enum,
           -1,
           false,
           {"DynamicTransport"},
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
         true,
         true,
         false,
         newRule});
}

}  // namespace zelk::winsim::ps
