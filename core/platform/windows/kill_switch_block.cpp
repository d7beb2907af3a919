#include "core/platform/windows/kill_switch_block.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "common/base/strings.h"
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

Result<std::vector<std::string>> firewallRuleNames(proc::CommandRunner& r, std::string_view pattern) {
    auto quoted = proc::psQuote(pattern);
    if (!quoted) return quoted.error();
    auto out = output(r, powershellCommand("Get-NetFirewallRule -DisplayName " + *quoted +
                                           " -ErrorAction SilentlyContinue | Select-Object -ExpandProperty DisplayName"));
    if (!out) return Error::wrap("list the firewall rules", out.error());
    std::vector<std::string> names;
    for (const auto& line : split(*out, "\n")) {
        const std::string_view name = trimSpace(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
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

Status KillSwitchBlock::persist() {
    if (!persist_) return {};
    return persist_();
}

Status KillSwitchBlock::createRules(const KillSwitchScope& wanted, const std::vector<std::string>& dhcp) {
    const KillSwitchScope scope = literalScope(wanted);
    auto list = [](const std::vector<std::string>& v) { return proc::formatPSArray(v); };
    std::vector<std::string> dhcpTargets{std::string(kBroadcast)};
    dhcpTargets.insert(dhcpTargets.end(), dhcp.begin(), dhcp.end());
    if (!scope.tunnelAddress.empty()) {
        auto tunnel = proc::psQuote(scope.tunnelAddress);
        if (!tunnel) return tunnel.error();
        if (auto st = newOutboundRule(r_, kKillSwitchAllowTunnelRule,
                                      "-Action Allow -Protocol Any -LocalAddress " + *tunnel + " -Profile Any");
            !st) {
            return st;
        }
    }
    if (!scope.servers.empty()) {
        auto servers = list(scope.servers);
        if (!servers) return servers.error();
        if (auto st = newOutboundRule(r_, kKillSwitchAllowServerRule,
                                      "-Action Allow -Protocol Any -RemoteAddress " + *servers + " -Profile Any");
            !st) {
            return st;
        }
    }
    auto dhcpList = list(dhcpTargets);
    if (!dhcpList) return dhcpList.error();
    if (auto st = newOutboundRule(r_, kKillSwitchAllowDHCPRule,
                                  "-Action Allow -Protocol UDP -LocalPort 68 -RemotePort 67 -RemoteAddress " + *dhcpList +
                                      " -Profile Any");
        !st) {
        return st;
    }
    // From every address but the tunnel's, to every address but those let through.
    std::vector<std::string> letThrough = scope.servers;
    letThrough.insert(letThrough.end(), dhcpTargets.begin(), dhcpTargets.end());
    auto remote = list(rangesWithout(letThrough, true));
    auto local = list(rangesWithout(
        scope.tunnelAddress.empty() ? std::vector<std::string>{} : std::vector<std::string>{scope.tunnelAddress}, false));
    if (!remote) return remote.error();
    if (!local) return local.error();
    if (auto st = newOutboundRule(r_, kKillSwitchBlockIPv4Rule,
                                  "-Action Block -Protocol Any -LocalAddress " + *local + " -RemoteAddress " + *remote +
                                      " -Profile Any");
        !st) {
        return st;
    }
    auto all6 = proc::psQuote(kAllIPv6);
    if (!all6) return all6.error();
    return newOutboundRule(r_, kKillSwitchBlockIPv6Rule,
                           "-Action Block -Protocol Any -RemoteAddress " + *all6 + " -Profile Any");
}

bool KillSwitchBlock::standsAsRecorded() {
    const KillSwitchScope scope = literalScope(rec_.scope);
    std::vector<std::string_view> wanted{kKillSwitchAllowDHCPRule, kKillSwitchBlockIPv4Rule, kKillSwitchBlockIPv6Rule};
    if (!scope.tunnelAddress.empty()) wanted.push_back(kKillSwitchAllowTunnelRule);
    if (!scope.servers.empty()) wanted.push_back(kKillSwitchAllowServerRule);
    auto names = firewallRuleNames(r_, kKillSwitchRulePattern);
    if (!names || names->size() != wanted.size()) return false;
    for (const auto w : wanted) {
        if (std::find(names->begin(), names->end(), w) == names->end()) return false;
    }
    auto profiles = firewallProfiles(r_);
    return profiles && std::all_of(profiles->begin(), profiles->end(), [](const ProfileState& p) {
               return p.enabled == "True" && p.defaultOutboundAction == "Block";
           });
}

Status KillSwitchBlock::apply(const KillSwitchScope& scope) {
    if (rec_.complete && rec_.scope == scope && (!adopted_ || standsAsRecorded())) {
        adopted_ = false;
        return {};
    }
    adopted_ = false;
    std::vector<ProfileState> before = rec_.profiles;
    // Once changed, the profiles show the block's settings: the recorded ones are the user's.
    if (before.empty()) {
        auto read = firewallProfiles(r_);
        if (!read) return read.error();
        before = std::move(*read);
    }
    // Without the lease servers a lease is still renewed, by broadcast.
    auto dhcp = dhcpServers(r_);
    const KillSwitchRecord was = rec_;
    rec_.rules = true;
    rec_.complete = false;
    rec_.scope = scope;
    rec_.dhcpServers = dhcp ? *dhcp : std::vector<std::string>{};
    rec_.profiles = before;
    if (auto st = persist(); !st) {
        rec_ = was;
        return st;
    }
    // Rules of an earlier block (another scope, or a part of one) go first, so only one set ever
    // stands; the profiles, if changed already, keep blocking meanwhile.
    (void)removeFirewallRules(r_, kKillSwitchRulePattern);
    if (auto st = createRules(scope, rec_.dhcpServers); !st) return st;
    std::vector<std::string> names;
    for (const auto& p : before) names.push_back(p.name);
    if (auto st = setFirewallProfiles(r_, names, "True", "Block"); !st) return Error::wrap("block by default", st.error());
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
    // A pattern that matches nothing is no failure: the rules are gone either way.
    if (rec_.rules && removeFirewallRules(r_, kKillSwitchRulePattern)) {
        rec_.rules = false;
        rec_.scope = {};
        rec_.dhcpServers.clear();
    }
    (void)persist();
    return rec_.empty();
}

}  // namespace zelk::platform
