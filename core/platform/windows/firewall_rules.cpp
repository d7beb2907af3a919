#include "core/platform/windows/firewall_rules.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>

#include "common/base/strings.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

// Every IPv6 address, as a range the firewall takes in place of an address family.
constexpr std::string_view kAllIPv6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

Status newRule(proc::CommandRunner& r, std::string_view name, std::string_view rest) {
    auto quoted = proc::psQuote(name);
    if (!quoted) return quoted.error();
    return runQuiet(
        r, powershellCommand("New-NetFirewallRule -DisplayName " + *quoted + " -Direction Outbound " + std::string(rest)));
}

uint32_t ipv4Of(std::string_view text, bool& ok) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address_v4(std::string(trimSpace(text)), ec);
    ok = !ec;
    return ok ? a.to_uint() : 0;
}

std::string ipv4Text(uint32_t v) { return boost::asio::ip::address_v4(v).to_string(); }

}  // namespace

std::vector<std::string> blockedRanges(const std::vector<std::string>& allowed) {
    // Closed intervals to leave out, merged, then the gaps between them.
    std::vector<std::pair<uint32_t, uint32_t>> holes{{0x7F000000u, 0x7FFFFFFFu}};
    for (const auto& a : allowed) {
        bool ok = false;
        const uint32_t v = ipv4Of(a, ok);
        if (ok) holes.emplace_back(v, v);
    }
    std::sort(holes.begin(), holes.end());
    std::vector<std::string> out;
    uint64_t next = 0;  // the first address not yet covered or left out
    auto emit = [&](uint64_t from, uint64_t to) {
        const auto lo = static_cast<uint32_t>(from), hi = static_cast<uint32_t>(to);
        out.push_back(lo == hi ? ipv4Text(lo) : ipv4Text(lo) + "-" + ipv4Text(hi));
    };
    for (const auto& [lo, hi] : holes) {
        if (lo > next) emit(next, lo - 1);
        next = std::max<uint64_t>(next, uint64_t{hi} + 1);
    }
    if (next <= 0xFFFFFFFFu) emit(next, 0xFFFFFFFFu);
    return out;
}

Status removeFirewallRules(proc::CommandRunner& r, std::string_view displayName) {
    auto quoted = proc::psQuote(displayName);
    if (!quoted) return quoted.error();
    return runQuiet(r, powershellCommand("Get-NetFirewallRule -DisplayName " + *quoted +
                                         " -ErrorAction SilentlyContinue | Remove-NetFirewallRule"));
}

Status newDNSAllowRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol,
                       const std::vector<std::string>& servers) {
    auto list = proc::formatPSArray(servers);
    if (!list) return list.error();
    return newRule(r, name,
                   "-Action Allow -Protocol " + std::string(protocol) + " -RemotePort 53 -RemoteAddress " + *list +
                       " -Profile Any");
}

Status newDNSBlockRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol) {
    return newRule(r, name, "-Action Block -Protocol " + std::string(protocol) + " -RemotePort 53 -Profile Any");
}

Status newIPv6BlockRule(proc::CommandRunner& r) {
    auto all = proc::psQuote(kAllIPv6);
    if (!all) return all.error();
    return newRule(r, kIPv6BlockRule, "-Action Block -Protocol Any -Profile Any -RemoteAddress " + *all);
}

Status newKillSwitchRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol,
                         const std::vector<std::string>& ranges) {
    auto addresses = proc::formatPSArray(ranges);
    if (!addresses) return addresses.error();
    std::string rest = "-Action Block -Protocol " + std::string(protocol);
    if (protocol == "UDP") {
        auto ports = proc::formatPSArray({std::begin(kKillSwitchUDPPorts), std::end(kKillSwitchUDPPorts)});
        if (!ports) return ports.error();
        rest += " -RemotePort " + *ports;
    }
    return newRule(r, name, rest + " -RemoteAddress " + *addresses + " -Profile Any");
}

bool firewallRuleAbsent(proc::CommandRunner& r, std::string_view displayName) {
    auto quoted = proc::psQuote(displayName);
    if (!quoted) return false;
    auto out = output(
        r, powershellCommand("$r = Get-NetFirewallRule -DisplayName " + *quoted +
                             " -ErrorAction SilentlyContinue; if ($null -eq $r) { 'absent' } else { 'present' }"));
    return out && trimSpace(*out) == "absent";
}

void FirewallRules::adopt(const FirewallRecord& r) {
    dns_ = r.dnsRules ? Mark::Leftover : Mark::Clear;
    ipv6_ = r.ipv6Rule ? Mark::Leftover : Mark::Clear;
    block_ = r.killSwitchRules ? Mark::Leftover : Mark::Clear;
    blockAllowed_.clear();
}

Status FirewallRules::announce(Mark& mark) {
    const Mark before = mark;
    mark = Mark::Leftover;
    if (!persist_ || before != Mark::Clear) return {};
    if (auto st = persist_(); !st) {
        mark = before;
        return st;
    }
    return {};
}

void FirewallRules::persistQuietly() {
    if (persist_) (void)persist_();
}

void FirewallRules::remove(Mark& mark, std::string_view displayName, bool literal) {
    if (mark == Mark::Clear) return;
    // A literal name that matches nothing makes the removal fail: the rule may have gone with a
    // removal whose record was not written any more.
    const bool gone = removeFirewallRules(r_, displayName) || (literal && firewallRuleAbsent(r_, displayName));
    mark = gone ? Mark::Clear : Mark::Leftover;
    persistQuietly();
}

Status FirewallRules::applyDNSFirewallRules(std::string_view tunName, const std::vector<std::string>& servers) {
    if (dns_ == Mark::Applied) return {};
    if (tunName.empty()) return Error("tun interface name is required for DNS firewall rules");
    if (servers.empty()) return {};
    // Rules an earlier run left behind go first, so the set is never doubled.
    if (removeFirewallRules(r_, kDNSRulePattern)) dns_ = Mark::Clear;
    const std::vector<std::string> unique = uniqueStrings(servers);
    if (unique.empty()) {
        persistQuietly();
        return {};
    }
    if (auto st = announce(dns_); !st) return st;
    if (auto st = createDNSRules(unique); !st) {
        // No half set stays: the rules created before the failure go again.
        if (removeFirewallRules(r_, kDNSRulePattern)) dns_ = Mark::Clear;
        persistQuietly();
        return st;
    }
    dns_ = Mark::Applied;
    return {};
}

Status FirewallRules::createDNSRules(const std::vector<std::string>& servers) {
    if (auto st = newDNSAllowRule(r_, kDNSAllowUDPRule, "UDP", servers); !st) return st;
    if (auto st = newDNSAllowRule(r_, kDNSAllowTCPRule, "TCP", servers); !st) return st;
    if (auto st = newDNSBlockRule(r_, kDNSBlockUDPRule, "UDP"); !st) return st;
    return newDNSBlockRule(r_, kDNSBlockTCPRule, "TCP");
}

void FirewallRules::removeDNSFirewallRules() { remove(dns_, kDNSRulePattern, false); }

Status FirewallRules::applyIPv6FirewallRules() {
    if (ipv6_ == Mark::Applied) return {};
    // Exit code 1 here mostly means there was no such rule.
    if (removeFirewallRules(r_, kIPv6BlockRule)) ipv6_ = Mark::Clear;
    const Mark before = ipv6_;
    if (auto st = announce(ipv6_); !st) return st;
    if (auto st = newIPv6BlockRule(r_); !st) {
        // A failed creation made no rule.
        ipv6_ = before;
        persistQuietly();
        return st;
    }
    ipv6_ = Mark::Applied;
    return {};
}

void FirewallRules::removeIPv6FirewallRules() { remove(ipv6_, kIPv6BlockRule, true); }

Status FirewallRules::applyKillSwitchBlock(const std::vector<std::string>& allowed) {
    std::vector<std::string> wanted = uniqueStrings(allowed);
    std::sort(wanted.begin(), wanted.end());
    if (block_ == Mark::Applied && wanted == blockAllowed_) return {};
    // Rules of an earlier hold (or another server) go first, so only one set ever blocks.
    if (removeFirewallRules(r_, kKillSwitchRulePattern)) block_ = Mark::Clear;
    if (auto st = announce(block_); !st) return st;
    const std::vector<std::string> ranges = blockedRanges(wanted);
    Status st = newKillSwitchRule(r_, kKillSwitchTCPRule, "TCP", ranges);
    if (st) st = newKillSwitchRule(r_, kKillSwitchUDPRule, "UDP", ranges);
    if (st) st = newKillSwitchRule(r_, kKillSwitchICMPRule, "ICMPv4", ranges);
    // Unlike the DNS set, a part of the block stays when the rest fails: blocking some traffic is
    // better than blocking none. The mark stays Leftover, so the next hold creates the set anew.
    if (!st) return st;
    block_ = Mark::Applied;
    blockAllowed_ = std::move(wanted);
    return {};
}

void FirewallRules::removeKillSwitchBlock() {
    remove(block_, kKillSwitchRulePattern, false);
    if (block_ == Mark::Clear) blockAllowed_.clear();
}

void FirewallRules::removeQUICRule() {
    if (!quicBlockApplied_) return;
    (void)removeFirewallRules(r_, kQUICBlockRule);
    quicBlockApplied_ = false;
}

}  // namespace zelk::platform
