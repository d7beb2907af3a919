#include "winsim/tools.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/language.h"
#include "winsim/ps/runtime.h"
#include "winsim/render.h"

namespace zelk::winsim {
namespace {

using proc::CommandOutput;

CommandOutput ok(std::string out = "") { return {0, std::move(out)}; }
CommandOutput failed(std::string line, int code = 1) { return {code, std::move(line) + "\r\n"}; }
CommandOutput unrecognised(const std::string& tool, const std::vector<std::string>& args) {
    return {1, "winsim: unrecognised command: " + tool + " " + join(args, " ") + "\r\n"};
}

std::string lower(std::string_view s) { return toLowerAscii(s); }

// ---- netsh ----

constexpr const char* kBadSyntax = "The syntax supplied for this command is not valid. Check help for the correct syntax.";
constexpr const char* kNoSuchInterface = "The filename, directory name, or volume label syntax is incorrect.";

// netsh's parameters: "tag=value" (the tag may be shortened while it stays unique) or positional
// in the command's order. Returns nothing for an unknown tag or a surplus value.
std::optional<std::map<std::string, std::string>> netshParams(const std::vector<std::string>& args, size_t from,
                                                              const std::vector<std::string>& order,
                                                              const std::map<std::string, std::string>& aliases = {}) {
    std::map<std::string, std::string> out;
    size_t next = 0;
    for (size_t k = from; k < args.size(); ++k) {
        const std::string& a = args[k];
        const size_t eq = a.find('=');
        std::string tag;
        if (eq != std::string::npos && eq > 0) {
            const std::string t = lower(a.substr(0, eq));
            if (auto it = aliases.find(t); it != aliases.end()) tag = it->second;
            for (const auto& name : order) {
                if (name == t) tag = name;
            }
            if (tag.empty()) {
                std::vector<std::string> hits;
                for (const auto& name : order) {
                    if (startsWith(name, t)) hits.push_back(name);
                }
                if (hits.size() != 1) return std::nullopt;
                tag = hits[0];
            }
            if (out.count(tag)) return std::nullopt;
            out[tag] = a.substr(eq + 1);
            continue;
        }
        while (next < order.size() && out.count(order[next])) ++next;
        if (next >= order.size()) return std::nullopt;
        out[order[next++]] = a;
    }
    return out;
}

Adapter* boundAdapter(HostState& h, const std::string& name) {
    Adapter* a = findAdapter(h, name);
    return (a && isBound(*a)) ? a : nullptr;
}

CommandOutput netshSetAddress(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 4,
                         {"name", "source", "address", "mask", "gateway", "gwmetric", "type", "subinterface", "store"},
                         {{"addr", "address"}});
    if (!p || !p->count("name") || !p->count("source")) return failed(say(h, kBadSyntax));
    Adapter* a = boundAdapter(h, (*p)["name"]);
    if (a == nullptr) return failed(say(h, kNoSuchInterface));
    const std::string source = lower((*p)["source"]);
    if (source == "dhcp") {
        if (p->count("address")) return failed(say(h, kBadSyntax));
        if (a->dhcp) return failed(say(h, "DHCP is already enabled on this interface."));
        a->dhcp = true;
        a->address = a->lease ? a->lease->address : "";
        a->mask = a->lease ? a->lease->mask : "";
        a->gateway = a->lease ? a->lease->gateway : "";
        return ok();
    }
    if (source != "static" || !p->count("address")) return failed(say(h, kBadSyntax));
    std::string address = (*p)["address"];
    std::string mask = p->count("mask") ? (*p)["mask"] : "";
    if (const auto slash = address.find('/'); slash != std::string::npos) {
        int64_t bits = 0;
        if (!mask.empty() || !parseInt64(address.substr(slash + 1), bits) || bits < 0 || bits > 32)
            return failed(say(h, kBadSyntax));
        mask = formatIPv4(bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits));
        address.resize(slash);
    }
    if (!parseIPv4(address))
        return failed(say(h, "Invalid address parameter ({}). It should be a valid IPv4 address.", {address}));
    const auto m = parseIPv4(mask);
    if (!m || !isValidMask(*m) || *m == 0) return failed(say(h, "Invalid mask parameter ({}).", {mask}));
    std::string gateway;
    if (p->count("gateway") && lower((*p)["gateway"]) != "none") {
        gateway = (*p)["gateway"];
        if (!parseIPv4(gateway))
            return failed(say(h, "Invalid gateway parameter ({}). It should be a valid IPv4 address.", {gateway}));
    }
    a->dhcp = false;
    a->address = address;
    a->mask = mask;
    a->gateway = gateway;
    return ok();
}

CommandOutput netshSetSubinterface(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 4, {"interface", "mtu", "store"}, {{"name", "interface"}});
    if (!p || !p->count("interface")) return failed(say(h, kBadSyntax));
    Adapter* a = boundAdapter(h, (*p)["interface"]);
    if (a == nullptr) return failed(say(h, "Element not found."));
    if (p->count("store") && lower((*p)["store"]) != "active" && lower((*p)["store"]) != "persistent") {
        return failed(say(h, kBadSyntax));
    }
    if (p->count("mtu")) {
        int64_t mtu = 0;
        if (!parseInt64((*p)["mtu"], mtu) || mtu < 576 || mtu > 65535) return failed(say(h, "The parameter is incorrect."));
        a->mtu = static_cast<uint32_t>(mtu);
    }
    return ok();
}

CommandOutput netshSetInterface(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 3, {"name", "admin", "connect", "newname"});
    if (!p || !p->count("name")) return failed(say(h, kBadSyntax));
    Adapter* a = findAdapter(h, (*p)["name"]);
    if (a == nullptr || !isPresent(*a)) return failed(say(h, "The interface name is not registered with the router."));
    if (p->count("newname")) {
        const std::string to = (*p)["newname"];
        if (to.empty()) return failed(say(h, "The parameter is incorrect."));
        if (Adapter* other = findAdapter(h, to); other && other != a) {
            return failed(say(h, "Cannot create a file when that file already exists."));
        }
        a->name = to;
    }
    if (p->count("admin")) {
        const std::string admin = lower((*p)["admin"]);
        if (admin == "disabled" || admin == "disable") a->status = "Disabled";
        else if ((admin == "enabled" || admin == "enable") && a->status == "Disabled") a->status = "Up";
        else if (admin != "enabled" && admin != "enable") return failed(say(h, kBadSyntax));
    }
    return ok();
}

CommandOutput netshSetDns(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 4, {"name", "source", "address", "register", "validate"}, {{"addr", "address"}});
    if (!p || !p->count("name") || !p->count("source")) return failed(say(h, kBadSyntax));
    Adapter* a = boundAdapter(h, (*p)["name"]);
    if (a == nullptr) return failed(say(h, kNoSuchInterface));
    const std::string source = lower((*p)["source"]);
    if (source == "dhcp") {
        a->dnsSource = "dhcp";
        a->dnsServers.clear();
        return ok();
    }
    if (source != "static" || !p->count("address")) return failed(say(h, kBadSyntax));
    const std::string addr = (*p)["address"];
    if (lower(addr) == "none") {
        a->dnsSource = "static";
        a->dnsServers.clear();
        return ok();
    }
    if (!parseIPv4(addr)) return failed(say(h, "The parameter is incorrect."));
    a->dnsSource = "static";
    a->dnsServers = {addr};
    return ok();
}

CommandOutput netshAddDns(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 4, {"name", "address", "index", "validate"}, {{"addr", "address"}});
    if (!p || !p->count("name") || !p->count("address")) return failed(say(h, kBadSyntax));
    Adapter* a = boundAdapter(h, (*p)["name"]);
    if (a == nullptr) return failed(say(h, kNoSuchInterface));
    const std::string addr = (*p)["address"];
    if (!parseIPv4(addr)) return failed(say(h, "The parameter is incorrect."));
    std::vector<std::string> list = a->dnsSource == "static" ? a->dnsServers : std::vector<std::string>{};
    if (std::find(list.begin(), list.end(), addr) != list.end()) return failed(say(h, "The object is already in the list."));
    int64_t index = static_cast<int64_t>(list.size()) + 1;
    if (p->count("index") && (!parseInt64((*p)["index"], index) || index < 1))
        return failed(say(h, "The parameter is incorrect."));
    list.insert(list.begin() + std::min<int64_t>(index - 1, static_cast<int64_t>(list.size())), addr);
    a->dnsSource = "static";
    a->dnsServers = list;
    return ok();
}

CommandOutput netshShowRule(HostState& h, const std::vector<std::string>& args) {
    auto p = netshParams(args, 4, {"name", "dir", "profile", "type", "verbose"});
    if (!p || !p->count("name")) return failed(say(h, kBadSyntax));
    const std::string name = (*p)["name"];
    std::vector<const FirewallRule*> rules;
    for (const auto& r : h.firewallRules) {
        if (lower(name) == "all" || equalFoldAscii(r.displayName, name)) rules.push_back(&r);
    }
    CommandOutput out{0, renderFirewallRules(rules)};
    if (rules.empty()) out.exitCode = 1;
    return out;
}

// netsh's command words, with "ip" standing for "ipv4" as netsh has it.
std::vector<std::string> netshWords(const std::vector<std::string>& args, size_t n) {
    std::vector<std::string> w;
    for (size_t k = 0; k < std::min(n, args.size()); ++k) {
        std::string x = lower(args[k]);
        if (x == "ip") x = "ipv4";
        if (x == "dnsservers" || x == "dnsserver") x = "dns";
        if (x == "interface" && k == 3) x = "interfaces";
        w.push_back(x);
    }
    return w;
}

// The netsh commands the simulator answers, by their command words.
const std::vector<std::vector<std::string>> kNetshCommands = {
    {"interface", "ipv4", "set", "address"},     {"interface", "ipv4", "set", "subinterface"},
    {"interface", "ipv4", "set", "dns"},         {"interface", "ipv4", "add", "dns"},
    {"interface", "ipv4", "show", "interfaces"}, {"interface", "set", "interface"},
    {"advfirewall", "show", "allprofiles"},      {"advfirewall", "firewall", "show", "rule"},
};

bool startsWithWords(const std::vector<std::string>& w, const std::vector<std::string>& words) {
    return w.size() >= words.size() && std::equal(words.begin(), words.end(), w.begin());
}

// The command words of a netsh call: those of a known command, else the leading words up to the
// first tag=value; never the values themselves, which vary from call to call.
std::vector<std::string> netshCommandWords(const std::vector<std::string>& args) {
    const auto w = netshWords(args, 4);
    for (const auto& c : kNetshCommands) {
        if (startsWithWords(w, c)) return c;
    }
    std::vector<std::string> out;
    for (const auto& x : w) {
        if (x.find('=') != std::string::npos) break;
        out.push_back(x);
    }
    return out;
}

CommandOutput netsh(HostState& h, SimState& sim, const std::vector<std::string>& args) {
    const auto w = netshWords(args, 4);
    auto is = [&](std::initializer_list<const char*> words) {
        return startsWithWords(w, std::vector<std::string>(words.begin(), words.end()));
    };
    if (is({"interface", "ipv4", "set", "address"})) return netshSetAddress(h, args);
    if (is({"interface", "ipv4", "set", "subinterface"})) return netshSetSubinterface(h, args);
    if (is({"interface", "ipv4", "set", "dns"})) return netshSetDns(h, args);
    if (is({"interface", "ipv4", "add", "dns"})) return netshAddDns(h, args);
    if (is({"interface", "ipv4", "show", "interfaces"}) && args.size() == 4) {
        countInterfaceLookup(h, sim);
        return ok(renderNetshInterfaces(h));
    }
    if (is({"interface", "set", "interface"})) return netshSetInterface(h, args);
    if (is({"advfirewall", "show", "allprofiles"}) && args.size() == 3) return ok(renderFirewallProfiles(h));
    if (is({"advfirewall", "firewall", "show", "rule"})) return netshShowRule(h, args);
    return failed(say(h, "The following command was not found: {}.", {join(args, " ")}));
}

// ---- route ----

constexpr const char* kGatewayNotOnLink =
    "Either the interface index is wrong or the gateway does not lie on the same network as the interface. Check the IP "
    "Address Table for the machine.";

// route.exe's answer to a change it could not make: "The route addition failed: <why>" and a
// blank line, with exit code 0.
CommandOutput addFailed(const HostState& h, std::string_view why) {
    return ok(say(h, "The route addition failed: {}", {say(h, why)}) + "\r\n\r\n");
}
CommandOutput deleteFailed(const HostState& h, std::string_view why) {
    return ok(say(h, "The route deletion failed: {}", {say(h, why)}) + "\r\n\r\n");
}

struct RouteArgs {
    std::string command;
    std::vector<std::string> rest;
    bool v4 = false, v6 = false, persistent = false, flush = false;
};

RouteArgs routeArgs(const std::vector<std::string>& args) {
    RouteArgs r;
    for (const auto& a : args) {
        const std::string l = lower(a);
        if (l == "-4") r.v4 = true;
        else if (l == "-6") r.v6 = true;
        else if (l == "-p") r.persistent = true;
        else if (l == "-f") r.flush = true;
        else if (r.command.empty()) r.command = l;
        else r.rest.push_back(a);
    }
    return r;
}

struct RouteSpec {
    std::string destination, mask = "255.255.255.255", gateway;
    std::optional<uint32_t> metric, ifIndex;
};

// dest [MASK mask] [gateway] [METRIC n] [IF n]; nothing when the words do not fit.
std::optional<RouteSpec> routeSpec(const std::vector<std::string>& rest) {
    RouteSpec s;
    size_t k = 0;
    if (k >= rest.size()) return std::nullopt;
    s.destination = rest[k++];
    while (k < rest.size()) {
        const std::string w = lower(rest[k]);
        int64_t n = 0;
        if (w == "mask" && k + 1 < rest.size()) {
            s.mask = rest[k + 1];
            k += 2;
        } else if (w == "metric" && k + 1 < rest.size() && parseInt64(rest[k + 1], n) && n >= 1 && n <= 9999) {
            s.metric = static_cast<uint32_t>(n);
            k += 2;
        } else if (w == "if" && k + 1 < rest.size() && parseInt64(rest[k + 1], n) && n > 0) {
            s.ifIndex = static_cast<uint32_t>(n);
            k += 2;
        } else if (s.gateway.empty() && w != "mask" && w != "metric" && w != "if") {
            s.gateway = rest[k++];
        } else {
            return std::nullopt;
        }
    }
    return s;
}

CommandOutput routeAdd(HostState& h, const RouteSpec& s) {
    const auto dst = parseIPv4(s.destination), mask = parseIPv4(s.mask), gw = parseIPv4(s.gateway);
    if (!dst || !mask || !gw) return addFailed(h, "The parameter is incorrect.");
    if (!isValidMask(*mask) || (*dst & *mask) != *dst) {
        return addFailed(h, "The specified mask parameter is invalid. (Destination & Mask) != Destination.");
    }
    const Adapter* via = nullptr;
    auto reaches = [&](const Adapter& a) {
        if (!hasActiveIPv4(a)) return false;
        const uint32_t addr = *parseIPv4(a.address), m = *parseIPv4(a.mask);
        return *gw == addr || (*gw & m) == (addr & m);
    };
    if (s.ifIndex) {
        via = findAdapterByIndex(h, *s.ifIndex);
        if (via == nullptr || !reaches(*via)) return addFailed(h, kGatewayNotOnLink);
    } else {
        for (const auto& a : h.adapters) {
            if (reaches(a) && (via == nullptr || a.metric < via->metric)) via = &a;
        }
        if (via == nullptr) return addFailed(h, kGatewayNotOnLink);
    }
    // A gateway that is the interface's own address makes the route on-link.
    const std::string gateway = *gw == *parseIPv4(via->address) ? "0.0.0.0" : s.gateway;
    for (const auto& r : h.routes) {
        if (r.destination == s.destination && r.mask == s.mask && r.gateway == gateway && r.interfaceIndex == via->index) {
            return addFailed(h, "The object already exists.");
        }
    }
    h.routes.push_back({s.destination, s.mask, gateway, via->index, s.metric.value_or(1)});
    return ok(" OK!\r\n");
}

CommandOutput routeDelete(HostState& h, const std::vector<std::string>& rest) {
    auto s = routeSpec(rest);
    if (!s) return deleteFailed(h, "The parameter is incorrect.");
    const bool anyMask = std::none_of(rest.begin(), rest.end(), [](const std::string& w) { return lower(w) == "mask"; });
    const size_t before = h.routes.size();
    std::erase_if(h.routes, [&](const Route& r) {
        if (r.destination != s->destination) return false;
        if (!anyMask && r.mask != s->mask) return false;
        if (s->ifIndex && r.interfaceIndex != *s->ifIndex) return false;
        if (!s->gateway.empty()) {
            const Adapter* a = findAdapterByIndex(h, r.interfaceIndex);
            const bool own = a && a->address == s->gateway;
            if (r.gateway != s->gateway && !(r.gateway == "0.0.0.0" && own)) return false;
        }
        return true;
    });
    if (h.routes.size() == before) return deleteFailed(h, "Element not found.");
    return ok(" OK!\r\n");
}

// route.exe ends with exit code 0 whether a change worked or not; only its text, in the host's
// language, tells.
CommandOutput route(HostState& h, const std::vector<std::string>& args) {
    const RouteArgs r = routeArgs(args);
    if (r.flush) return unrecognised("route", args);
    if (r.command == "print") {
        if (!r.rest.empty() || r.v6) return unrecognised("route", args);
        return ok(renderRoutePrint(h, r.v4));
    }
    if (r.command == "add") {
        if (r.v6) return unrecognised("route", args);
        auto s = routeSpec(r.rest);
        if (!s || s->gateway.empty()) return addFailed(h, "The parameter is incorrect.");
        return routeAdd(h, *s);
    }
    if (r.command == "delete") return routeDelete(h, r.rest);
    return unrecognised("route", args);
}

// ---- ipconfig, pnputil ----

CommandOutput ipconfig(const std::vector<std::string>& args) {
    if (args.size() == 1 && lower(args[0]) == "/flushdns") {
        return ok("\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n");
    }
    return unrecognised("ipconfig", args);
}

CommandOutput pnputil(HostState& h, const std::vector<std::string>& args) {
    if (args.size() != 2 || lower(args[0]) != "/remove-device") return unrecognised("pnputil", args);
    std::string out = "Microsoft PnP Utility\r\n\r\n";
    for (const auto& a : h.adapters) {
        if (!a.pnpDeviceId.empty() && equalFoldAscii(a.pnpDeviceId, args[1])) {
            out += "Removing device:          " + args[1] + "\r\nDevice removed successfully.\r\n";
            removeAdapter(h, a.index);
            return ok(out);
        }
    }
    return {1, out + "Failed to remove device: " + args[1] +
                   "\r\nThe device instance does not exist in the hardware tree.\r\n"};
}

bool isOption(const std::string& arg, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (equalFoldAscii(arg, n)) return true;
    }
    return false;
}

}  // namespace

std::string toolName(std::string_view program) {
    const size_t slash = program.find_last_of("\\/");
    std::string base = lower(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (endsWith(base, ".exe")) base.resize(base.size() - 4);
    for (const char* t : {"netsh", "route", "powershell", "ipconfig", "pnputil"}) {
        if (base == t) return base;
    }
    return "";
}

std::optional<std::string> powershellScript(const std::vector<std::string>& args, std::string& error) {
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        if (isOption(a, {"-NoProfile", "-nop", "-NonInteractive", "-noni", "-NoLogo", "-nol"})) continue;
        if (isOption(a, {"-ExecutionPolicy", "-ep", "-ex", "-exec", "-WindowStyle", "-w", "-win"})) {
            if (++k >= args.size()) break;
            continue;
        }
        if (isOption(a, {"-Command", "-c"})) {
            std::vector<std::string> rest(args.begin() + static_cast<long>(k) + 1, args.end());
            if (rest.empty()) break;
            return join(rest, " ");
        }
        error = "winsim: unsupported powershell option " + a;
        return std::nullopt;
    }
    if (error.empty()) error = "winsim: powershell needs -Command and a script";
    return std::nullopt;
}

std::string shapeOf(const std::string& tool, const std::vector<std::string>& args) {
    if (tool == "netsh") return "netsh " + join(netshCommandWords(args), " ");
    if (tool == "route") {
        const RouteArgs r = routeArgs(args);
        return "route " + r.command;
    }
    if (tool == "powershell") {
        std::string error;
        auto script = powershellScript(args, error);
        return "powershell " + (script ? ps::firstCommandName(*script) : std::string());
    }
    if (tool.empty()) return "unknown";
    return tool + (args.empty() ? "" : " " + lower(args[0]));
}

CommandOutput runTool(HostState& host, SimState& sim, const std::string& tool, const std::vector<std::string>& args,
                      const std::vector<std::string>& modulePath) {
    if (tool == "netsh") return netsh(host, sim, args);
    if (tool == "route") return route(host, args);
    if (tool == "ipconfig") return ipconfig(args);
    if (tool == "pnputil") return pnputil(host, args);
    if (tool == "powershell") {
        std::string error;
        auto script = powershellScript(args, error);
        if (!script) return failed(error);
        return ps::runScript(
            *script, host, [&](const std::string& t, const std::vector<std::string>& a) { return runTool(host, sim, t, a); },
            modulePath);
    }
    return failed("winsim: unknown program");
}

}  // namespace zelk::winsim
