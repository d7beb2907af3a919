// The NetAdapter and NetTCPIP cmdlets: adapters, their IPv6 binding and their IP interfaces.
#include <algorithm>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/ps/cmdlet_support.h"

namespace zelk::winsim::ps {
namespace {

// ---- NetAdapter ----

Value adapterObject(const Adapter& a) {
    // Disconnected adapters report "0 bps" in place of their stored link speed, so a cable-out
    // adapter never shows a rate.
    const std::string speed = isConnected(a) ? a.linkSpeed : "0 bps";
    // The object is keyed by the adapter name. Name and InterfaceAlias both carry that name, and
    // ifIndex and InterfaceIndex both carry the index, so the object answers to either spelling.
    return makeObject("MSFT_NetAdapter", a.name,
                      {{"Name", Value::string(a.name)},
                       {"InterfaceDescription", Value::string(a.description)},
                       {"ifIndex", Value::integer(a.index)},
                       {"Status", Value::string(a.status)},
                       {"MacAddress", Value::string(a.mac)},
                       {"LinkSpeed", Value::string(speed)},
                       {"InterfaceAlias", Value::string(a.name)},
                       {"InterfaceIndex", Value::integer(a.index)},
                       {"InterfaceGuid", Value::string(interfaceGuid(a))},
                       {"MtuSize", Value::integer(a.mtu)},
                       {"Hidden", Value::boolean(a.hidden)},
                       {"PnPDeviceID", Value::string(a.pnpDeviceId)}});
}

// Returns pointers into inv.state().adapters, so they stay valid only while that container is not
// resized. A hidden adapter is kept only when includeHidden is set.
std::vector<Adapter*> visibleAdapters(Invocation& inv, bool includeHidden) {
    std::vector<Adapter*> out;
    for (auto& a : inv.state().adapters) {
        if (!a.hidden || includeHidden) out.push_back(&a);
    }
    return out;
}

// Narrows the visible adapters in a fixed order: Name patterns, then InterfaceDescription
// patterns, then exact InterfaceIndex values. Each stage sees only what the previous stage kept.
std::vector<Adapter*> selectAdapters(Invocation& inv, const std::string& cimClass) {
    auto items = visibleAdapters(inv, inv.sw("IncludeHidden"));
    items = filterByPatterns(
        inv, items, inv.strs("Name"), [](const Adapter& a) { return a.name; }, cimClass, "Name");
    items = filterByPatterns(
        inv, items, inv.strs("InterfaceDescription"), [](const Adapter& a) { return a.description; }, cimClass,
        "InterfaceDescription");
    // The result follows the order of the given indexes, not the adapter order, so -InterfaceIndex
    // 7,3 yields adapter 7 then adapter 3. A repeated index yields a repeated entry. An index with
    // no match among the already-filtered adapters writes a not-found error and is skipped, while
    // the matching indexes are still returned. A hidden adapter asked for without -IncludeHidden
    // also counts as not found.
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
        // -Physical drops every adapter whose MAC address is empty.
        if (inv.sw("Physical") && a->mac.empty()) continue;
        inv.output.push_back(adapterObject(*a));
    }
}

// One network binding that an adapter can report; both fields point at string literals.
struct Binding {
    const char* id;
    const char* display;
};
// kBindings[1] is used directly for the ms_tcpip6 PassThru row in setNetAdapterBinding, so the
// order of these entries matters.
const Binding kBindings[] = {{"ms_tcpip", "Internet Protocol Version 4 (TCP/IPv4)"},
                             {"ms_tcpip6", "Internet Protocol Version 6 (TCP/IPv6)"}};

// A binding is kept only if it matches at least one -ComponentID pattern and at least one
// -DisplayName pattern; a parameter that was not given does not filter. The returned pointers
// refer to the static table, so they never dangle.
std::vector<const Binding*> selectBindings(Invocation& inv) {
    std::vector<const Binding*> out;
    const auto ids = inv.strs("ComponentID");
    const auto names = inv.strs("DisplayName");
    for (const auto& b : kBindings) {
        bool ok = true;
        if (!ids.empty())
            ok = std::any_of(ids.begin(), ids.end(), [&](const std::string& p) { return wildcardMatch(p, b.id); });
        if (ok && !names.empty()) {
            ok = std::any_of(names.begin(), names.end(), [&](const std::string& p) { return wildcardMatch(p, b.display); });
        }
        if (ok) out.push_back(&b);
    }
    return out;
}

// Output is adapter-major: every selected binding of one adapter is written before the next
// adapter. Adapters that fail isPresent are left out entirely.
void getNetAdapterBinding(Invocation& inv) {
    const auto bindings = selectBindings(inv);
    for (Adapter* a : selectAdapters(inv, "MSFT_NetAdapterBindingSettingData")) {
        if (!isPresent(*a)) continue;
        for (const Binding* b : bindings) {
            // Only the IPv6 binding has state (a->ipv6); IPv4 is always reported Enabled.
            const bool enabled = std::string(b->id) == "ms_tcpip6" ? a->ipv6 : true;
            inv.output.push_back(makeObject("MSFT_NetAdapterBindingSettingData", a->name,
                                            {{"Name", Value::string(a->name)},
                                             {"DisplayName", Value::string(b->display)},
                                             {"ComponentID", Value::string(b->id)},
                                             {"Enabled", Value::boolean(enabled)}}));
        }
    }
}

// The checks run in order: an adapter must be named or piped, a binding must be named, a binding
// must match, and every matched binding must be ms_tcpip6. Only after these does the loop write
// a->ipv6.
void setNetAdapterBinding(Invocation& inv, bool enable) {
    if (!inv.has("Name") && !inv.has("InterfaceDescription") && !inv.piped) {
        inv.fail({"Cannot process command because of one or more missing mandatory parameters: Name.", "InvalidArgument", "",
                  "ParameterBindingException", "MissingMandatoryParameter"});
    }
    if (!inv.has("ComponentID") && !inv.has("DisplayName")) {
        inv.fail({"winsim: switching every binding of an adapter is not simulated; give -ComponentID", "NotImplemented", "",
                  "NotSupportedException", "winsim"});
    }
    const auto bindings = selectBindings(inv);
    if (bindings.empty()) {
        const auto ids = inv.strs("ComponentID");
        // The error names the first -ComponentID value, or an empty string when only -DisplayName
        // was given. The early return leaves every adapter unchanged.
        inv.error(notFound("MSFT_NetAdapterBindingSettingData", "ComponentID", ids.empty() ? "" : ids[0]));
        return;
    }
    std::vector<Adapter*> targets;
    // Piped objects are resolved by their key, which adapterObject sets to the adapter name.
    // Non-object input and keys with no matching adapter are dropped silently. Name and
    // description filters are not applied to piped input.
    if (inv.piped) {
        for (const auto& v : inv.input) {
            if (v.kind != Value::Kind::Object) continue;
            if (Adapter* a = findAdapter(inv.state(), v.obj->key)) targets.push_back(a);
        }
    } else {
        targets = selectAdapters(inv, "MSFT_NetAdapterBindingSettingData");
    }
    // A pattern such as ms_tcp* matches both bindings, so the ms_tcpip entry reaches this
    // rejection.
    for (const Binding* b : bindings) {
        if (std::string(b->id) != "ms_tcpip6") {
            inv.fail({"winsim: only the ms_tcpip6 binding is simulated", "NotImplemented", "", "NotSupportedException",
                      "winsim"});
        }
    }
    for (Adapter* a : targets) {
        // Enable and Disable differ only in this flag. -PassThru always reports the ms_tcpip6 row
        // with the new state.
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

// An interface with no adapter is reported as loopback: MTU 4294967295, kLoopbackMetric, DHCP off,
// and Connected. Both address families of one adapter share its MTU and metric. DHCP is shown only
// on the IPv4 entry and always reads Disabled for IPv6.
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
    // The flag passed to selectIpInterfaces is true only when the caller named an interface by
    // alias or index; setNetIPInterface always passes true.
    for (const auto& i : selectIpInterfaces(inv, inv.has("InterfaceAlias") || inv.has("InterfaceIndex"))) {
        inv.output.push_back(ipInterfaceObject(i));
    }
}

void setNetIPInterface(Invocation& inv) {
    if (!inv.has("InterfaceAlias") && !inv.has("InterfaceIndex") && !inv.piped) {
        inv.fail({"winsim: Set-NetIPInterface without -InterfaceAlias or -InterfaceIndex is not simulated", "NotImplemented",
                  "", "NotSupportedException", "winsim"});
    }
    const auto targets = selectIpInterfaces(inv, true);
    // No matching interface means nothing to change; return without output.
    if (targets.empty()) return;
    // The MTU is checked against every target before any write. The minimum is 1280 for IPv6 and
    // 576 for IPv4, and the maximum is 65535. One out-of-range target aborts the whole call with
    // error 87: for example, 1000 is accepted for an IPv4-only selection but rejected once an IPv6
    // entry is in the set.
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
        // Loopback and IPv6 entries are skipped: they get no changes and no PassThru output.
        // Because MTU and metric live on the adapter, setting them through the IPv4 entry also
        // changes what the IPv6 entry reports.
        if (i.adapter == nullptr || i.v6) continue;
        if (inv.has("NlMtuBytes")) i.adapter->mtu = static_cast<uint32_t>(inv.num("NlMtuBytes"));
        // InterfaceMetric has no range check here; the value is only narrowed to uint32_t.
        if (inv.has("InterfaceMetric")) i.adapter->metric = static_cast<uint32_t>(inv.num("InterfaceMetric"));
        if (inv.has("Dhcp")) {
            // Any value other than "Enabled" turns DHCP off. Enabling replaces the address, mask
            // and gateway with the lease values, or clears them when there is no lease. Disabling
            // leaves the current address in place.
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

// Setting parameters shared by Get- and Set-NetIPInterface. Each on/off setting is an Enum over
// kOnOff, except RouterDiscovery, which also allows ControlledByDHCP. The numeric settings are
// UInt. None of them is positional or has an alias.
std::vector<ParamSpec> ipInterfaceSettings() {
    std::vector<ParamSpec> v;
    for (const char* onOff :
         {"AdvertiseDefaultRoute", "Advertising", "AutomaticMetric", "ClampMss", "Dhcp", "DirectedMacWolPattern",
          "EcnMarking", "ForceArpNdWolPattern", "Forwarding", "IgnoreDefaultRoutes", "ManagedAddressConfiguration",
          "NeighborDiscoverySupported", "NeighborUnreachabilityDetection", "OtherStatefulConfiguration", "RouterDiscovery",
          "WeakHostReceive", "WeakHostSend"}) {
        // The comparison goes through std::string so it compares text, not pointer identity.
        v.push_back({onOff,
                     PType::Enum,
                     -1,
                     false,
                     {},
                     onOff == std::string("RouterDiscovery")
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

// Registers the NetAdapter and NetTCPIP cmdlets. -Name is positional 0 and answers to ifAlias and
// InterfaceAlias.
void addNetAdapterCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Get-NetAdapter",
                   {{"Name", PType::Strings, 0, false, {"ifAlias", "InterfaceAlias"}, {}},
                    {"InterfaceDescription", PType::Strings, -1, false, {"ifDesc"}, {}},
                    {"InterfaceIndex", PType::UInts, -1, false, {"ifIndex"}, {}},
                    {"IncludeHidden", PType::Switch},
                    {"Physical", PType::Switch}},
                   true,
                   false,
                   false,
                   getNetAdapter});
    // Get-NetAdapterBinding and both Enable/Disable cmdlets use this parameter list. The setters
    // add -PassThru and -InputObject, and they run the same handler, differing only in the enable
    // flag.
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
    out.push_back(
        {"Enable-NetAdapterBinding", withPass, true, true, true, [](Invocation& i) { setNetAdapterBinding(i, true); }});
    out.push_back(
        {"Disable-NetAdapterBinding", withPass, true, true, true, [](Invocation& i) { setNetAdapterBinding(i, false); }});

    // Selection parameters common to Get- and Set-NetIPInterface, with -InterfaceAlias positional.
    std::vector<ParamSpec> ipSelect{{"InterfaceAlias", PType::Strings, 0, false, {"ifAlias"}, {}},
                                    {"InterfaceIndex", PType::UInts, -1, false, {"ifIndex"}, {}},
                                    {"AddressFamily", PType::Enums, -1, false, {"Family"}, kFamilies},
                                    {"PolicyStore", PType::String},
                                    {"IncludeAllCompartments", PType::Switch}};
    auto getIp = ipSelect;
    for (auto& p : ipInterfaceSettings()) {
        // The getter turns every setting into its plural type (UInts or Enums) so each accepts
        // several values, while the setter keeps the single-value types.
        p.type = p.type == PType::UInt ? PType::UInts : PType::Enums;
        if (p.name == "NlMtuBytes") p.name = "NlMtuBytes";
        getIp.push_back(p);
    }
    // ConnectionState is only a Get-NetIPInterface parameter.
    getIp.push_back({"ConnectionState", PType::Enums, -1, false, {}, {"Disconnected", "Connected"}});
    out.push_back({"Get-NetIPInterface", getIp, true, false, false, getNetIPInterface});
    auto setIp = ipSelect;
    // Set-NetIPInterface takes each setting as a single value and adds -PassThru and -InputObject.
    for (auto& p : ipInterfaceSettings()) setIp.push_back(p);
    setIp.push_back({"PassThru", PType::Switch});
    setIp.push_back({"InputObject", PType::Objects});
    out.push_back({"Set-NetIPInterface", setIp, true, true, true, setNetIPInterface});
}

}  // namespace zelk::winsim::ps
