#include "core/platform/windows/kill_switch_block.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "common/base/strings.h"
#include "common/log/log.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/firewall_rules.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

constexpr std::string_view kProfiles[] = {"Domain", "Private", "Public"};
constexpr std::string_view kGpoBoolean[] = {"True", "False", "NotConfigured"};
constexpr std::string_view kActions[] = {"Allow", "Block", "NotConfigured"};
constexpr std::string_view kBroadcast = "255.255.255.255";
// Every IPv6 address, as a range the firewall takes in place of an address family.
constexpr std::string_view kAllIPv6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
constexpr std::string_view kInterfacesKey = "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
// The display names the rules of a block had before they had unique names (the last three of its
// first form).
constexpr std::string_view kLegacyRules[] = {kKillSwitchAllowTunnelRule,      kKillSwitchAllowServerRule,
                                             kKillSwitchAllowDHCPRule,        kKillSwitchBlockIPv4Rule,
                                             kKillSwitchBlockIPv6Rule,        "ZelkVPN Kill Switch Block TCP",
                                             "ZelkVPN Kill Switch Block UDP", "ZelkVPN Kill Switch Block ICMP"};

std::optional<uint32_t> ipv4Of(std::string_view text) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v4(std::string(trimSpace(text)), ec);
    if (ec) return std::nullopt;
    return a.to_uint();
}

std::string ipv4Text(uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); }

template <size_t N>
bool oneOf(std::string_view v, const std::string_view (&set)[N]) {
    return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

// The scope as the rules name it: IPv4 address literals only, whatever a journal said.
KillSwitchScope literalScope(const KillSwitchScope& wanted) {
    KillSwitchScope scope;
    for (const auto& s : wanted.servers) {
        if (const auto v = ipv4Of(s)) scope.servers.push_back(ipv4Text(*v));
    }
    if (const auto v = ipv4Of(wanted.tunnelAddress)) scope.tunnelAddress = ipv4Text(*v);
    return scope;
}

}  // namespace

bool isProfileState(const ProfileState& p) {
    return oneOf(p.name, kProfiles) && oneOf(p.enabled, kGpoBoolean) && oneOf(p.defaultOutboundAction, kActions);
}

bool isKillSwitchRuleId(std::string_view id) {
    if (!startsWith(id, kKillSwitchIdPrefix) || id.size() == kKillSwitchIdPrefix.size() || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::vector<KillSwitchRule> killSwitchRules(const KillSwitchScope& wanted, const std::vector<std::string>& dhcp) {
    const KillSwitchScope scope = literalScope(wanted);
    const std::vector<std::string> any{"Any"};
    // DHCP's hosts: the broadcast address and the lease servers, but for a VPN server, which is let
    // through whole.
    std::vector<std::string> dhcpHosts{std::string(kBroadcast)};
    for (const auto& d : dhcp) {
        const auto v = ipv4Of(d);
        if (!v) continue;
        const std::string text = ipv4Text(*v);
        if (std::find(scope.servers.begin(), scope.servers.end(), text) != scope.servers.end()) continue;
        if (std::find(dhcpHosts.begin(), dhcpHosts.end(), text) == dhcpHosts.end()) dhcpHosts.push_back(text);
    }
    std::vector<std::string> letThrough = scope.servers;
    letThrough.insert(letThrough.end(), dhcpHosts.begin(), dhcpHosts.end());
    // From every address but the tunnel's: under the strong host model only the tunnel sends from it.
    const std::vector<std::string> local = rangesWithout(
        scope.tunnelAddress.empty() ? std::vector<std::string>{} : std::vector<std::string>{scope.tunnelAddress}, false);

    std::vector<KillSwitchRule> rules{
        {"BlockIPv4", kKillSwitchBlockIPv4Rule, "Block", "Any", any, any, local, rangesWithout(letThrough, true)},
        {"BlockIPv6", kKillSwitchBlockIPv6Rule, "Block", "Any", any, any, any, {std::string(kAllIPv6)}},
        // DHCP's hosts get only DHCP: a rule names one protocol, and UDP is left out of the block by
        // its ports alone (to 67 from anything but 68, and to every other port).
        {"BlockDHCPHostsTCP", kKillSwitchBlockDHCPHostsTCPRule, "Block", "TCP", any, any, local, dhcpHosts},
        {"BlockDHCPHostsUDP", kKillSwitchBlockDHCPHostsUDPRule, "Block", "UDP", any, {"0-66", "68-65535"}, local, dhcpHosts},
        {"BlockDHCPHostsPort67",
         kKillSwitchBlockDHCPHostsPort67Rule,
         "Block",
         "UDP",
         {"0-67", "69-65535"},
         {"67"},
         local,
         dhcpHosts},
        {"BlockDHCPHostsICMP", kKillSwitchBlockDHCPHostsICMPRule, "Block", "ICMPv4", any, any, local, dhcpHosts},
    };
    if (!scope.tunnelAddress.empty()) {
        rules.push_back({"AllowTunnel", kKillSwitchAllowTunnelRule, "Allow", "Any", any, any, {scope.tunnelAddress}, any});
    }
    if (!scope.servers.empty()) {
        rules.push_back({"AllowServer", kKillSwitchAllowServerRule, "Allow", "Any", any, any, any, scope.servers});
    }
    rules.push_back({"AllowDHCP", kKillSwitchAllowDHCPRule, "Allow", "UDP", {"68"}, {"67"}, any, dhcpHosts});
    return rules;
}

std::vector<std::string> rangesWithout(const std::vector<std::string>& holes, bool withoutLoopback) {
    // Closed intervals to leave out, merged, then the gaps between them.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (withoutLoopback) out.emplace_back(0x7F000000u, 0x7FFFFFFFu);
    for (const auto& a : holes) {
        if (const auto v = ipv4Of(a)) out.emplace_back(*v, *v);
    }
    std::sort(out.begin(), out.end());
    std::vector<std::string> ranges;
    uint64_t next = 0;  // the first address not yet covered or left out
    auto emit = [&](uint64_t from, uint64_t to) {
        const auto lo = static_cast<uint32_t>(from), hi = static_cast<uint32_t>(to);
        ranges.push_back(lo == hi ? ipv4Text(lo) : ipv4Text(lo) + "-" + ipv4Text(hi));
    };
    for (const auto& [lo, hi] : out) {
        if (lo > next) emit(next, lo - 1);
        next = std::max<uint64_t>(next, uint64_t{hi} + 1);
    }
    if (next <= 0xFFFFFFFFu) emit(next, 0xFFFFFFFFu);
    return ranges;
}

Result<std::vector<ProfileState>> firewallProfiles(proc::CommandRunner& r) {
    auto out = output(r, powershellCommand("Get-NetFirewallProfile -Profile Domain,Private,Public | Format-Table "
                                           "-Property Name,Enabled,DefaultOutboundAction -HideTableHeaders"));
    if (!out) return Error::wrap("read the firewall profiles", out.error());
    std::vector<ProfileState> profiles;
    for (const auto& line : split(*out, "\n")) {
        std::vector<std::string> words;
        for (auto& w : split(std::string(trimSpace(line)), " ")) {
            if (!w.empty()) words.push_back(w);
        }
        if (words.size() != 3 || !isProfileState({words[0], words[1], words[2]})) continue;
        const bool seen = std::any_of(profiles.begin(), profiles.end(),
                                      [&](const ProfileState& p) { return p.name == words[0]; });
        if (!seen) profiles.push_back({words[0], words[1], words[2]});
    }
    if (profiles.size() != std::size(kProfiles)) {
        return Error("read the firewall profiles: " + std::to_string(profiles.size()) + " of 3 listed");
    }
    return profiles;
}

Status setFirewallProfiles(proc::CommandRunner& r, const std::vector<std::string>& names, std::string_view enabled,
                           std::string_view defaultOutboundAction) {
    // Only the cmdlets' own words reach the script.
    for (const auto& n : names) {
        if (!oneOf(n, kProfiles)) return Error("not a firewall profile: " + quote(n));
    }
    if (!oneOf(enabled, kGpoBoolean) || !oneOf(defaultOutboundAction, kActions)) {
        return Error("not a firewall profile setting: " + quote(enabled) + " " + quote(defaultOutboundAction));
    }
    return runQuiet(r, powershellCommand("Set-NetFirewallProfile -Profile " + join(names, ",") + " -Enabled " +
                                         std::string(enabled) + " -DefaultOutboundAction " +
                                         std::string(defaultOutboundAction)));
}

Result<std::vector<std::string>> dhcpServers(proc::CommandRunner& r) {
    auto out = output(r, powershellCommand("Get-ChildItem -Path '" + std::string(kInterfacesKey) +
                                           "' | Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object "
                                           "-ExpandProperty DhcpServer"));
    if (!out) return Error::wrap("read the DHCP servers", out.error());
    std::vector<std::string> servers;
    for (const auto& line : split(*out, "\n")) {
        const auto v = ipv4Of(line);
        if (!v || *v == 0 || *v == 0xFFFFFFFFu) continue;
        servers.push_back(ipv4Text(*v));
    }
    return uniqueStrings(servers);
}

namespace {

// A listing's field: the tag that comes before its values, and where the values go.
struct ListedField {
    std::string_view tag;
    std::string_view script;  // what prints the values
    std::string ListedRule::*single = nullptr;
    std::vector<std::string> ListedRule::*list = nullptr;
};

const ListedField kListedFields[] = {
    {"#enabled", "$_.Enabled", &ListedRule::enabled},
    {"#direction", "$_.Direction", &ListedRule::direction},
    {"#action", "$_.Action", &ListedRule::action},
    {"#profile", "$_.Profile", &ListedRule::profile},
    {"#protocol", "$p.Protocol", &ListedRule::protocol},
    {"#localport", "$p.LocalPort", nullptr, &ListedRule::localPorts},
    {"#remoteport", "$p.RemotePort", nullptr, &ListedRule::remotePorts},
    {"#localaddress", "$a.LocalAddress", nullptr, &ListedRule::localAddresses},
    {"#remoteaddress", "$a.RemoteAddress", nullptr, &ListedRule::remoteAddresses},
};

// What addresses cover, however they are written: "Any", IPv4 intervals (an address, a range, a
// subnet by its length or its mask), merged, and IPv6 entries as their parsed text.
struct Coverage {
    bool any = false;
    std::vector<std::pair<uint32_t, uint32_t>> v4;
    std::set<std::string> v6;
    bool operator==(const Coverage&) const = default;
};

std::optional<std::string> ipv6Text(std::string_view text) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v6(std::string(trimSpace(text)), ec);
    if (ec) return std::nullopt;
    return a.to_string();
}

Coverage coverageOf(const std::vector<std::string>& entries) {
    Coverage c;
    for (const auto& raw : entries) {
        const std::string e(trimSpace(raw));
        if (equalFoldAscii(e, "Any")) {
            c.any = true;
            continue;
        }
        const auto dash = e.find('-'), slash = e.find('/');
        if (slash != std::string::npos) {
            const auto base = ipv4Of(e.substr(0, slash));
            const std::string bits = e.substr(slash + 1);
            uint32_t mask = 0;
            if (const auto m = ipv4Of(bits); m && base) {
                mask = *m;
            } else if (int64_t n = 0; base && parseInt64(bits, n) && n >= 0 && n <= 32) {
                mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
            } else {
                c.v6.insert(toLowerAscii(e));
                continue;
            }
            c.v4.emplace_back(*base & mask, (*base & mask) | ~mask);
        } else if (dash != std::string::npos) {
            const auto lo = ipv4Of(e.substr(0, dash)), hi = ipv4Of(e.substr(dash + 1));
            if (lo && hi) {
                c.v4.emplace_back(*lo, *hi);
                continue;
            }
            const auto lo6 = ipv6Text(e.substr(0, dash)), hi6 = ipv6Text(e.substr(dash + 1));
            c.v6.insert(lo6 && hi6 ? *lo6 + "-" + *hi6 : toLowerAscii(e));
        } else if (const auto v = ipv4Of(e)) {
            c.v4.emplace_back(*v, *v);
        } else {
            c.v6.insert(ipv6Text(e).value_or(toLowerAscii(e)));
        }
    }
    std::sort(c.v4.begin(), c.v4.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : c.v4) {
        if (!merged.empty() && uint64_t{r.first} <= uint64_t{merged.back().second} + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    c.v4 = std::move(merged);
    return c;
}

std::set<std::string> foldedSet(const std::vector<std::string>& values) {
    std::set<std::string> out;
    for (const auto& v : values) out.insert(toLowerAscii(std::string(trimSpace(v))));
    return out;
}

std::string randomGeneration() {
    std::random_device device;
    std::mt19937_64 rng(device());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 12; ++i) out += kHex[rng() % 16];
    return out;
}

}  // namespace

Result<std::vector<ListedRule>> listFirewallRules(proc::CommandRunner& r, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        if (!isKillSwitchRuleId(id)) return Error("not a rule name of the kill switch's: " + quote(id));
    }
    std::vector<ListedRule> rules;
    if (ids.empty()) return rules;
    auto list = proc::formatPSArray(ids);
    if (!list) return list.error();
    std::string each = "'#rule'; $_.Name";
    for (const auto& f : kListedFields) {
        if (f.tag == "#protocol") each += "; $p = $_ | Get-NetFirewallPortFilter";
        if (f.tag == "#localaddress") each += "; $a = $_ | Get-NetFirewallAddressFilter";
        each += "; '" + std::string(f.tag) + "'; " + std::string(f.script);
    }
    auto out = output(r, powershellCommand("Get-NetFirewallRule -Name " + *list +
                                           " -ErrorAction SilentlyContinue | ForEach-Object { " + each + " }; '" +
                                           std::string(kScriptEndMark) + "'"));
    if (!out) return Error::wrap("list the kill switch's rules", out.error());
    const ListedField* field = nullptr;
    bool idNext = false, ended = false;
    for (const auto& raw : split(*out, "\n")) {
        const std::string line(trimSpace(raw));
        if (line.empty()) continue;
        if (ended) return Error("list the kill switch's rules: output after its end");
        if (line == kScriptEndMark) {
            ended = true;
            continue;
        }
        if (line == "#rule") {
            rules.emplace_back();
            field = nullptr;
            idNext = true;
            continue;
        }
        const auto tagged = std::find_if(std::begin(kListedFields), std::end(kListedFields),
                                         [&](const ListedField& f) { return f.tag == line; });
        if (tagged != std::end(kListedFields)) {
            if (rules.empty()) return Error("list the kill switch's rules: a field outside a rule");
            field = &*tagged;
            idNext = false;
            continue;
        }
        if (rules.empty()) return Error("list the kill switch's rules: unexpected line " + quote(line));
        ListedRule& rule = rules.back();
        if (idNext) {
            rule.id = line;
            idNext = false;
        } else if (field != nullptr && field->list != nullptr) {
            (rule.*(field->list)).push_back(line);
        } else if (field != nullptr && (rule.*(field->single)).empty()) {
            rule.*(field->single) = line;
        } else {
            return Error("list the kill switch's rules: unexpected line " + quote(line));
        }
    }
    if (!ended) return Error("list the kill switch's rules: the listing did not end");
    return rules;
}

bool sameRule(const ListedRule& listed, const KillSwitchRule& wanted) {
    return listed.enabled == "True" && listed.direction == "Outbound" && equalFoldAscii(listed.action, wanted.action) &&
           equalFoldAscii(listed.profile, "Any") && equalFoldAscii(listed.protocol, wanted.protocol) &&
           foldedSet(listed.localPorts) == foldedSet(wanted.localPorts) &&
           foldedSet(listed.remotePorts) == foldedSet(wanted.remotePorts) &&
           coverageOf(listed.localAddresses) == coverageOf(wanted.localAddresses) &&
           coverageOf(listed.remoteAddresses) == coverageOf(wanted.remoteAddresses);
}

KillSwitchBlock::KillSwitchBlock(proc::CommandRunner& r) : r_(r), generation_(randomGeneration) {}

Status KillSwitchBlock::persist() {
    if (!persist_) return {};
    return persist_();
}

namespace {

// The unique name of a rule of a generation.
std::string ruleId(const std::string& generation, const KillSwitchRule& rule) {
    return std::string(kKillSwitchIdPrefix) + generation + "-" + rule.part;
}

// New-NetFirewallRule -Name '<id>' -DisplayName '<name>' -Group 'ZelkVPN Kill Switch'
//   -Direction Outbound -Action <action> -Protocol <protocol> [-LocalPort ...] [-RemotePort ...]
//   [-LocalAddress @(...)] [-RemoteAddress @(...)] -Profile Any
Status createRule(proc::CommandRunner& r, const std::string& id, const KillSwitchRule& rule) {
    auto quotedId = proc::psQuote(id);
    auto group = proc::psQuote(kKillSwitchGroup);
    if (!quotedId) return quotedId.error();
    if (!group) return group.error();
    std::string rest = "-Name " + *quotedId + " -Group " + *group + " -Action " + rule.action + " -Protocol " +
                       rule.protocol;
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"LocalPort", &rule.localPorts},
                                                                             {"RemotePort", &rule.remotePorts},
                                                                             {"LocalAddress", &rule.localAddresses},
                                                                             {"RemoteAddress", &rule.remoteAddresses}};
    for (const auto& [param, values] : lists) {
        if (*values == std::vector<std::string>{"Any"}) continue;
        auto list = proc::formatPSArray(*values);
        if (!list) return list.error();
        rest += std::string(" -") + param + " " + *list;
    }
    return newOutboundRule(r, rule.displayName, rest + " -Profile Any");
}

}  // namespace

bool KillSwitchBlock::standsAsRecorded(const std::vector<KillSwitchRule>& wanted) {
    if (rec_.legacyRules || rec_.ruleIds.size() != wanted.size()) return false;
    auto listed = listFirewallRules(r_, rec_.ruleIds);
    if (!listed) {
        log::line("tun: the kill switch's block cannot be read back: " + listed.error().message());
        return false;
    }
    for (const auto& w : wanted) {
        const std::string suffix = "-" + w.part;
        const auto id = std::find_if(rec_.ruleIds.begin(), rec_.ruleIds.end(),
                                     [&](const std::string& i) { return endsWith(i, suffix); });
        if (id == rec_.ruleIds.end()) return false;
        const auto rule = std::find_if(listed->begin(), listed->end(), [&](const ListedRule& l) { return l.id == *id; });
        if (rule == listed->end() || !sameRule(*rule, w)) {
            log::line("tun: the kill switch's rule " + quote(std::string(w.displayName)) +
                      (rule == listed->end() ? " is gone" : " was changed") + "; the block is made anew");
            return false;
        }
    }
    auto profiles = firewallProfiles(r_);
    return profiles && std::all_of(profiles->begin(), profiles->end(), [](const ProfileState& p) {
               return p.enabled == "True" && p.defaultOutboundAction == "Block";
           });
}

bool KillSwitchBlock::removeRules(const std::vector<std::string>& ids, bool legacy) {
    bool gone = true;
    if (!ids.empty()) {
        auto left = removeRulesNamed(r_, RuleKey::Name, ids);
        std::erase_if(rec_.ruleIds, [&](const std::string& id) {
            const bool removed = std::find(ids.begin(), ids.end(), id) != ids.end();
            return removed && left && std::find(left->begin(), left->end(), id) == left->end();
        });
        gone = left && left->empty();
    }
    if (legacy) {
        std::vector<std::string> names(std::begin(kLegacyRules), std::end(kLegacyRules));
        auto left = removeRulesNamed(r_, RuleKey::DisplayName, names);
        if (left && left->empty()) {
            rec_.legacyRules = false;
        } else {
            gone = false;
        }
    }
    return gone;
}

Status KillSwitchBlock::apply(const KillSwitchScope& scope) {
    // Without the lease servers a lease is still renewed, by broadcast; unread, they stay as they were.
    auto read = dhcpServers(r_);
    const std::vector<std::string> dhcp = read ? *read : rec_.dhcpServers;
    const std::vector<KillSwitchRule> wanted = killSwitchRules(scope, dhcp);
    if (rec_.complete && rec_.scope == scope && rec_.dhcpServers == dhcp && standsAsRecorded(wanted)) return {};

    std::vector<ProfileState> before = rec_.profiles;
    // Once changed, the profiles show the block's settings: the recorded ones are the user's.
    if (before.empty()) {
        auto profiles = firewallProfiles(r_);
        if (!profiles) return profiles.error();
        before = std::move(*profiles);
    }
    // The rules of the block before this one (another scope, a part of one, one changed since),
    // which go once the new block stands.
    const std::vector<std::string> old = rec_.ruleIds;
    const bool legacy = rec_.legacyRules;
    const std::string generation = generation_();
    std::vector<std::string> made;
    for (const auto& w : wanted) made.push_back(ruleId(generation, w));

    const KillSwitchRecord was = rec_;
    rec_.rules = true;
    rec_.complete = false;
    rec_.scope = scope;
    rec_.dhcpServers = dhcp;
    rec_.profiles = before;
    rec_.ruleIds.insert(rec_.ruleIds.end(), made.begin(), made.end());
    if (auto st = persist(); !st) {
        rec_ = was;
        return st;
    }
    // Block rules first: while the old and the new block stand together, each blocks what it
    // blocks, and the new allow rules open nothing the old block closes.
    for (size_t k = 0; k < wanted.size(); ++k) {
        if (auto st = createRule(r_, made[k], wanted[k]); !st) return st;
    }
    std::vector<std::string> names;
    for (const auto& p : before) names.push_back(p.name);
    if (auto st = setFirewallProfiles(r_, names, "True", "Block"); !st) return Error::wrap("block by default", st.error());
    if (!removeRules(old, legacy)) log::line("tun: rules of the kill switch's earlier block are left for the next removal");
    rec_.complete = true;
    (void)persist();
    return {};
}

bool KillSwitchBlock::remove() {
    if (rec_.empty()) return true;
    rec_.complete = false;
    // Profiles with the same settings go back in one command, in the order they were listed.
    std::vector<ProfileState> left;
    std::vector<bool> done(rec_.profiles.size(), false);
    for (size_t k = 0; k < rec_.profiles.size(); ++k) {
        if (done[k]) continue;
        std::vector<std::string> names;
        std::vector<size_t> group;
        for (size_t j = k; j < rec_.profiles.size(); ++j) {
            if (done[j] || rec_.profiles[j].enabled != rec_.profiles[k].enabled ||
                rec_.profiles[j].defaultOutboundAction != rec_.profiles[k].defaultOutboundAction) {
                continue;
            }
            names.push_back(rec_.profiles[j].name);
            group.push_back(j);
            done[j] = true;
        }
        if (setFirewallProfiles(r_, names, rec_.profiles[k].enabled, rec_.profiles[k].defaultOutboundAction)) continue;
        for (size_t j : group) left.push_back(rec_.profiles[j]);
    }
    rec_.profiles = std::move(left);
    if (rec_.rules && removeRules(rec_.ruleIds, rec_.legacyRules)) {
        rec_.rules = false;
        rec_.scope = {};
        rec_.dhcpServers.clear();
    }
    (void)persist();
    return rec_.empty();
}

}  // namespace zelk::platform
