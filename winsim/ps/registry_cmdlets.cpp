// The registry as far as the system reads it: the IPv4 keys of the TCP/IP interfaces
// (HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{GUID}), one per present
// adapter, whose NameServer value holds the statically configured DNS servers ("" when the
// servers come from DHCP) and whose DhcpServer value names the server of the lease. Any other
// path is outside the simulation and fails loudly.
#include <algorithm>
#include <optional>

#include "common/base/strings.h"
#include "winsim/ps/cmdlet_support.h"

namespace zelk::winsim::ps {
namespace {

constexpr std::string_view kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE\\";
constexpr std::string_view kProvider = "Microsoft.PowerShell.Core\\Registry::";

// The path below the hive ("SYSTEM\...") for the spellings PowerShell takes: HKLM:\..., the
// provider-qualified form that PSPath holds, and Registry::HKEY_LOCAL_MACHINE\...
std::optional<std::string> hivePath(std::string path) {
    while (path.size() > 1 && path.back() == '\\') path.pop_back();
    const std::string lower = toLowerAscii(path);
    for (const std::string& prefix : {std::string("hklm:\\"), toLowerAscii(std::string(kProvider) + std::string(kHive)),
                                      "registry::" + toLowerAscii(std::string(kHive))}) {
        if (startsWith(lower, prefix)) return path.substr(prefix.size());
    }
    return std::nullopt;
}

std::string keyPath(const Adapter& a) { return std::string(kHive) + std::string(kInterfacesKey) + "\\" + interfaceGuid(a); }

std::vector<Adapter*> interfaceKeys(HostState& s) {
    std::vector<Adapter*> out;
    for (auto& a : s.adapters) {
        if (isPresent(a)) out.push_back(&a);
    }
    return out;
}

PsError pathNotFound(const std::string& path, const std::string& command) {
    return {"Cannot find path '" + path + "' because it does not exist.", "ObjectNotFound", path, "ItemNotFoundException",
            "PathNotFound,Microsoft.PowerShell.Commands." + command};
}

[[noreturn]] void outsideSimulation(Invocation& inv, const std::string& path) {
    inv.fail({"winsim: the registry path '" + path + "' is not simulated", "NotImplemented", "", "NotSupportedException",
              "winsim"});
}

Value keyObject(const Adapter& a) {
    // The key stands for the item by its PSPath, the form Get-ItemProperty binds from the pipeline.
    return makeObject("Microsoft.Win32.RegistryKey", std::string(kProvider) + keyPath(a),
                      {{"Name", Value::string(keyPath(a))},
                       {"PSChildName", Value::string(interfaceGuid(a))},
                       {"PSPath", Value::string(std::string(kProvider) + keyPath(a))},
                       {"SubKeyCount", Value::integer(0)}});
}

// The values of an interface key that the simulation knows, in the order regedit lists them.
std::vector<std::pair<std::string, Value>> keyValues(const Adapter& a) {
    std::vector<std::pair<std::string, Value>> v;
    v.emplace_back("EnableDHCP", Value::integer(a.dhcp ? 1 : 0));
    v.emplace_back("NameServer", Value::string(a.dnsSource == "static" ? join(a.dnsServers, ",") : ""));
    if (a.dhcp && a.lease) v.emplace_back("DhcpNameServer", Value::string(join(a.lease->dnsServers, " ")));
    // The server of the lease; an adapter that never had one shows the broadcast address.
    if (a.dhcp) v.emplace_back("DhcpServer", Value::string(a.lease ? dhcpServerOf(a) : "255.255.255.255"));
    return v;
}

// The interface keys a -Path selects: the key of one interface, or the children of the
// Interfaces key with a wildcard as last element.
std::vector<Adapter*> selectKeys(Invocation& inv, const std::string& path) {
    const auto below = hivePath(path);
    if (!below) outsideSimulation(inv, path);
    const size_t cut = below->find_last_of('\\');
    if (cut == std::string::npos || !equalFoldAscii(below->substr(0, cut), kInterfacesKey)) outsideSimulation(inv, path);
    const std::string leaf = below->substr(cut + 1);
    std::vector<Adapter*> out;
    for (Adapter* a : interfaceKeys(inv.state())) {
        if (wildcardMatch(leaf, interfaceGuid(*a))) out.push_back(a);
    }
    if (out.empty() && !hasWildcards(leaf)) inv.error(pathNotFound(path, "GetItemPropertyCommand"));
    return out;
}

void getChildItem(Invocation& inv) {
    for (const auto& path : inv.strs("Path")) {
        const auto below = hivePath(path);
        if (!below || !equalFoldAscii(*below, kInterfacesKey)) outsideSimulation(inv, path);
        for (Adapter* a : interfaceKeys(inv.state())) inv.output.push_back(keyObject(*a));
    }
}

void getItemProperty(Invocation& inv) {
    std::vector<Adapter*> keys;
    for (const auto& v : inv.input) {
        if (v.kind != Value::Kind::Object || v.obj->type != "Microsoft.Win32.RegistryKey") {
            inv.fail({"winsim: Get-ItemProperty takes only registry keys from the pipeline", "NotImplemented", "",
                      "NotSupportedException", "winsim"});
        }
        for (auto& k : selectKeys(inv, v.obj->key)) keys.push_back(k);
    }
    for (const auto& path : inv.strs("Path")) {
        for (auto& k : selectKeys(inv, path)) keys.push_back(k);
    }
    const auto names = inv.strs("Name");
    for (Adapter* a : keys) {
        std::vector<std::pair<std::string, Value>> props;
        for (auto& [name, value] : keyValues(*a)) {
            if (names.empty() ||
                std::any_of(names.begin(), names.end(), [&](const std::string& n) { return wildcardMatch(n, name); })) {
                props.emplace_back(name, value);
            }
        }
        for (const auto& n : names) {
            if (!hasWildcards(n) &&
                std::none_of(props.begin(), props.end(), [&](const auto& p) { return equalFoldAscii(p.first, n); })) {
                inv.error({"Property " + n + " does not exist at path " + keyPath(*a) + ".", "InvalidArgument", n,
                           "PSArgumentException", "System.Management.Automation.PSArgumentException"});
            }
        }
        if (!names.empty() && props.empty()) continue;
        props.emplace_back("PSPath", Value::string(std::string(kProvider) + keyPath(*a)));
        props.emplace_back("PSParentPath",
                           Value::string(std::string(kProvider) + std::string(kHive) + std::string(kInterfacesKey)));
        props.emplace_back("PSChildName", Value::string(interfaceGuid(*a)));
        props.emplace_back("PSDrive", Value::string("HKLM"));
        props.emplace_back("PSProvider", Value::string("Microsoft.PowerShell.Core\\Registry"));
        inv.output.push_back(makeObject("System.Management.Automation.PSCustomObject", keyPath(*a), std::move(props)));
    }
}

}  // namespace

void addRegistryCmdlets(std::vector<CmdletSpec>& out) {
    out.push_back({"Get-ChildItem",
                   {{"Path", PType::Strings, 0, true, {}, {}}, {"Recurse", PType::Switch}, {"Force", PType::Switch}},
                   false,
                   false,
                   false,
                   getChildItem});
    out.push_back({"Get-ItemProperty",
                   {{"Path", PType::Strings, 0, false, {}, {}}, {"Name", PType::Strings, 1, false, {}, {}}},
                   false,
                   false,
                   true,
                   getItemProperty});
}

}  // namespace zelk::winsim::ps
