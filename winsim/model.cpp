#include "winsim/model.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/language.h"

namespace zelk::winsim {
namespace {

using json::Json;

Json strings(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

}  // namespace

Json adapterJson(const Adapter& a) {
    Json j;
    j["name"] = a.name;
    j["description"] = a.description;
    j["index"] = a.index;
    j["mac"] = a.mac;
    j["status"] = a.status;
    j["hidden"] = a.hidden;
    j["metric"] = a.metric;
    j["mtu"] = a.mtu;
    j["dhcp"] = a.dhcp;
    j["address"] = a.address;
    j["mask"] = a.mask;
    j["gateway"] = a.gateway;
    if (a.lease) {
        Json l;
        l["address"] = a.lease->address;
        l["mask"] = a.lease->mask;
        l["gateway"] = a.lease->gateway;
        l["dnsServers"] = strings(a.lease->dnsServers);
        j["lease"] = l;
    } else {
        j["lease"] = nullptr;
    }
    j["dnsSource"] = a.dnsSource;
    j["dnsServers"] = strings(a.dnsServers);
    j["ipv6"] = a.ipv6;
    j["inOctets"] = a.inOctets;
    j["outOctets"] = a.outOctets;
    j["pnpDeviceId"] = a.pnpDeviceId;
    j["linkSpeed"] = a.linkSpeed;
    j["interfaceGuid"] = interfaceGuid(a);
    return j;
}

bool readAdapter(const Json& j, Adapter& a) {
    json::FieldReader r(j);
    int64_t index = 0, metric = a.metric, mtu = a.mtu;
    r.read("name", a.name).read("description", a.description).read("index", index).read("mac", a.mac);
    r.read("status", a.status).read("hidden", a.hidden).read("metric", metric).read("mtu", mtu);
    r.read("dhcp", a.dhcp).read("address", a.address).read("mask", a.mask).read("gateway", a.gateway);
    r.read("dnsSource", a.dnsSource).read("dnsServers", a.dnsServers).read("ipv6", a.ipv6);
    r.read("inOctets", a.inOctets).read("outOctets", a.outOctets).read("pnpDeviceId", a.pnpDeviceId);
    r.read("linkSpeed", a.linkSpeed).read("interfaceGuid", a.interfaceGuid);
    if (const Json* l = r.object("lease")) {
        DhcpLease lease;
        json::FieldReader lr(*l);
        lr.read("address", lease.address).read("mask", lease.mask).read("gateway", lease.gateway);
        lr.read("dnsServers", lease.dnsServers);
        r.absorb(lr);
        a.lease = lease;
    }
    if (index <= 0 || index > 0xFFFFFFFF || metric < 0 || mtu <= 0) return false;
    a.index = static_cast<uint32_t>(index);
    a.metric = static_cast<uint32_t>(metric);
    a.mtu = static_cast<uint32_t>(mtu);
    return r.isObject() && !r.typeError() && !a.name.empty();
}

namespace {

bool readRoute(const Json& j, Route& rt) {
    json::FieldReader r(j);
    int64_t ifIndex = 0, metric = rt.metric;
    r.read("destination", rt.destination).read("mask", rt.mask).read("gateway", rt.gateway);
    r.read("interfaceIndex", ifIndex).read("metric", metric);
    rt.interfaceIndex = static_cast<uint32_t>(ifIndex);
    rt.metric = static_cast<uint32_t>(metric);
    return r.isObject() && !r.typeError() && parseIPv4(rt.destination) && parseIPv4(rt.mask) && parseIPv4(rt.gateway) &&
           ifIndex > 0;
}

bool readRule(const Json& j, FirewallRule& f) {
    json::FieldReader r(j);
    r.read("name", f.name).read("displayName", f.displayName).read("description", f.description);
    r.read("group", f.group).read("enabled", f.enabled).read("direction", f.direction).read("action", f.action);
    r.read("protocol", f.protocol).read("localPort", f.localPort).read("remotePort", f.remotePort);
    r.read("localAddress", f.localAddress).read("remoteAddress", f.remoteAddress);
    r.read("profile", f.profile).read("program", f.program).read("interfaceAlias", f.interfaceAlias);
    return r.isObject() && !r.typeError() && !f.name.empty();
}

bool readProfile(const Json& j, FirewallProfile& p) {
    json::FieldReader r(j);
    r.read("name", p.name).read("enabled", p.enabled).read("defaultInboundAction", p.defaultInboundAction);
    r.read("defaultOutboundAction", p.defaultOutboundAction);
    return r.isObject() && !r.typeError() && !p.name.empty();
}

}  // namespace

Json toJson(const HostState& s) {
    Json j;
    j["adapters"] = Json::array();
    for (const auto& a : s.adapters) j["adapters"].push_back(adapterJson(a));
    j["routes"] = Json::array();
    for (const auto& r : s.routes) {
        Json rj;
        rj["destination"] = r.destination;
        rj["mask"] = r.mask;
        rj["gateway"] = r.gateway;
        rj["interfaceIndex"] = r.interfaceIndex;
        rj["metric"] = r.metric;
        j["routes"].push_back(rj);
    }
    j["doh"] = Json::array();
    for (const auto& d : s.doh) {
        Json dj;
        dj["serverAddress"] = d.serverAddress;
        dj["dohTemplate"] = d.dohTemplate;
        dj["allowFallbackToUdp"] = d.allowFallbackToUdp;
        dj["autoUpgrade"] = d.autoUpgrade;
        j["doh"].push_back(dj);
    }
    j["firewallRules"] = Json::array();
    for (const auto& f : s.firewallRules) {
        Json fj;
        fj["name"] = f.name;
        fj["displayName"] = f.displayName;
        fj["description"] = f.description;
        fj["group"] = f.group;
        fj["enabled"] = f.enabled;
        fj["direction"] = f.direction;
        fj["action"] = f.action;
        fj["protocol"] = f.protocol;
        fj["localPort"] = strings(f.localPort);
        fj["remotePort"] = strings(f.remotePort);
        fj["localAddress"] = strings(f.localAddress);
        fj["remoteAddress"] = strings(f.remoteAddress);
        fj["profile"] = f.profile;
        fj["program"] = f.program;
        fj["interfaceAlias"] = strings(f.interfaceAlias);
        j["firewallRules"].push_back(fj);
    }
    j["firewallProfiles"] = Json::array();
    for (const auto& p : s.firewallProfiles) {
        Json pj;
        pj["name"] = p.name;
        pj["enabled"] = p.enabled;
        pj["defaultInboundAction"] = p.defaultInboundAction;
        pj["defaultOutboundAction"] = p.defaultOutboundAction;
        j["firewallProfiles"].push_back(pj);
    }
    j["language"] = s.language;
    return j;
}

Result<HostState> hostStateFromJson(const Json& j) {
    if (!j.is_object()) return Error("host state: not a JSON object");
    HostState s;
    auto list = [&](const char* key) -> const Json* {
        const Json* v = json::findMember(j, key);
        return (v && v->is_array()) ? v : nullptr;
    };
    if (const Json* v = list("adapters")) {
        for (const auto& e : *v) {
            Adapter a;
            if (!readAdapter(e, a)) return Error("host state: bad adapter " + json::dumpCompact(e));
            if (findAdapter(s, a.name) || findAdapterByIndex(s, a.index) || a.index == kLoopbackIndex) {
                return Error("host state: adapter name or index used twice: " + a.name);
            }
            s.adapters.push_back(std::move(a));
        }
    }
    if (const Json* v = list("routes")) {
        for (const auto& e : *v) {
            Route r;
            if (!readRoute(e, r)) return Error("host state: bad route " + json::dumpCompact(e));
            s.routes.push_back(std::move(r));
        }
    }
    if (const Json* v = list("doh")) {
        for (const auto& e : *v) {
            DohServer d;
            json::FieldReader r(e);
            r.read("serverAddress", d.serverAddress).read("dohTemplate", d.dohTemplate);
            r.read("allowFallbackToUdp", d.allowFallbackToUdp).read("autoUpgrade", d.autoUpgrade);
            if (!r.isObject() || r.typeError() || d.serverAddress.empty()) {
                return Error("host state: bad DoH entry " + json::dumpCompact(e));
            }
            s.doh.push_back(std::move(d));
        }
    }
    if (const Json* v = list("firewallRules")) {
        for (const auto& e : *v) {
            FirewallRule f;
            if (!readRule(e, f)) return Error("host state: bad firewall rule " + json::dumpCompact(e));
            s.firewallRules.push_back(std::move(f));
        }
    }
    // A state without the members (the samples, older files) has the profiles and language of a
    // Windows as installed.
    if (const Json* v = list("firewallProfiles")) {
        s.firewallProfiles.clear();
        for (const auto& e : *v) {
            FirewallProfile p;
            if (!readProfile(e, p)) return Error("host state: bad firewall profile " + json::dumpCompact(e));
            s.firewallProfiles.push_back(std::move(p));
        }
    }
    json::FieldReader top(j);
    top.read("language", s.language);
    if (top.typeError() || !isSimulatedLanguage(s.language)) return Error("host state: bad or unsimulated language");
    return s;
}

Result<HostState> parseHostState(std::string_view text) {
    auto j = json::parse(text);
    if (!j) return Error::wrap("host state", j.error());
    return hostStateFromJson(*j);
}

std::string dumpHostState(const HostState& s) { return json::dumpFile(toJson(s)); }

std::string dumpHostStateIgnoringRuleIds(HostState s) {
    for (auto& r : s.firewallRules) r.name.clear();
    return dumpHostState(s);
}

Adapter* findAdapter(HostState& s, std::string_view name) {
    for (auto& a : s.adapters) {
        if (equalFoldAscii(a.name, name)) return &a;
    }
    return nullptr;
}

const Adapter* findAdapter(const HostState& s, std::string_view name) {
    return findAdapter(const_cast<HostState&>(s), name);
}

Adapter* findAdapterByIndex(HostState& s, uint32_t index) {
    for (auto& a : s.adapters) {
        if (a.index == index) return &a;
    }
    return nullptr;
}

const Adapter* findAdapterByIndex(const HostState& s, uint32_t index) {
    return findAdapterByIndex(const_cast<HostState&>(s), index);
}

std::string interfaceGuid(const Adapter& a) {
    if (!a.interfaceGuid.empty()) return a.interfaceGuid;
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08X-5A1C-4E7D-9B2F-%012X}", static_cast<unsigned>(a.index),
                  static_cast<unsigned>(a.index));
    return buf;
}

std::string newGuid() {
    std::mt19937_64 rng{std::random_device{}()};
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08llX-%04llX-4%03llX-A%03llX-%012llX}",
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFF), static_cast<unsigned long long>(rng() & 0xFFFF),
                  static_cast<unsigned long long>(rng() & 0xFFF), static_cast<unsigned long long>(rng() & 0xFFF),
                  static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFULL));
    return buf;
}

bool isPresent(const Adapter& a) { return a.status != "Not Present"; }
bool isBound(const Adapter& a) { return isPresent(a) && a.status != "Disabled"; }
bool isConnected(const Adapter& a) { return a.status == "Up"; }

bool hasActiveIPv4(const Adapter& a) {
    return isConnected(a) && parseIPv4(a.address).has_value() && parseIPv4(a.mask).has_value();
}

std::vector<std::string> effectiveDnsServers(const Adapter& a) {
    if (a.dnsSource == "static") return a.dnsServers;
    if (a.dhcp && a.lease && isConnected(a)) return a.lease->dnsServers;
    return {};
}

std::string dhcpServerOf(const Adapter& a) { return a.dhcp && a.lease ? a.lease->gateway : std::string(); }

std::vector<FirewallProfile> defaultFirewallProfiles() { return {{"Domain"}, {"Private"}, {"Public"}}; }

FirewallProfile* findFirewallProfile(HostState& s, std::string_view name) {
    for (auto& p : s.firewallProfiles) {
        if (equalFoldAscii(p.name, name)) return &p;
    }
    return nullptr;
}

void removeAdapter(HostState& s, uint32_t index) {
    std::erase_if(s.adapters, [&](const Adapter& a) { return a.index == index; });
    std::erase_if(s.routes, [&](const Route& r) { return r.interfaceIndex == index; });
}

uint32_t nextInterfaceIndex(const HostState& s) {
    uint32_t top = 20;
    for (const auto& a : s.adapters) top = std::max(top, a.index);
    return top + 1;
}

std::vector<ActiveRoute> activeIPv4Routes(const HostState& s) {
    std::vector<ActiveRoute> out;
    const uint32_t loop = *parseIPv4("127.0.0.1");
    auto onLink = [&](uint32_t dst, uint32_t mask, uint32_t ifIndex, uint32_t ifAddr, uint32_t metric) {
        out.push_back({dst, mask, std::nullopt, ifIndex, ifAddr, metric, false});
    };
    const uint32_t loopMetric = 256 + kLoopbackMetric;
    onLink(*parseIPv4("127.0.0.0"), *parseIPv4("255.0.0.0"), kLoopbackIndex, loop, loopMetric);
    onLink(loop, 0xFFFFFFFF, kLoopbackIndex, loop, loopMetric);
    onLink(*parseIPv4("127.255.255.255"), 0xFFFFFFFF, kLoopbackIndex, loop, loopMetric);
    onLink(*parseIPv4("224.0.0.0"), *parseIPv4("240.0.0.0"), kLoopbackIndex, loop, loopMetric);
    onLink(0xFFFFFFFF, 0xFFFFFFFF, kLoopbackIndex, loop, loopMetric);
    for (const auto& a : s.adapters) {
        if (!hasActiveIPv4(a)) continue;
        const uint32_t addr = *parseIPv4(a.address), mask = *parseIPv4(a.mask);
        const uint32_t m = 256 + a.metric;
        onLink(addr & mask, mask, a.index, addr, m);
        onLink(addr, 0xFFFFFFFF, a.index, addr, m);
        if (mask != 0xFFFFFFFF) onLink((addr & mask) | ~mask, 0xFFFFFFFF, a.index, addr, m);
        onLink(*parseIPv4("224.0.0.0"), *parseIPv4("240.0.0.0"), a.index, addr, m);
        onLink(0xFFFFFFFF, 0xFFFFFFFF, a.index, addr, m);
        if (auto gw = parseIPv4(a.gateway)) {
            out.push_back({0, 0, *gw, a.index, addr, a.metric, !a.dhcp});
        }
    }
    for (const auto& r : s.routes) {
        const Adapter* a = findAdapterByIndex(s, r.interfaceIndex);
        if (!a || !hasActiveIPv4(*a)) continue;
        const uint32_t gw = *parseIPv4(r.gateway);
        std::optional<uint32_t> gateway;
        if (gw != 0) gateway = gw;
        out.push_back({*parseIPv4(r.destination), *parseIPv4(r.mask), gateway, a->index, *parseIPv4(a->address),
                       r.metric + a->metric, false});
    }
    std::stable_sort(out.begin(), out.end(), [](const ActiveRoute& x, const ActiveRoute& y) {
        if (x.destination != y.destination) return x.destination < y.destination;
        if (x.mask != y.mask) return x.mask < y.mask;
        // route print lists the loopback interface's copy of a route first.
        const bool xl = x.interfaceIndex == kLoopbackIndex, yl = y.interfaceIndex == kLoopbackIndex;
        if (xl != yl) return xl;
        if (x.metric != y.metric) return x.metric < y.metric;
        return x.interfaceIndex < y.interfaceIndex;
    });
    return out;
}

}  // namespace zelk::winsim
