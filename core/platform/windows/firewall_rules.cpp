#include "core/platform/windows/firewall_rules.h"

#include "common/base/strings.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

// Every IPv6 address, as a range the firewall takes in place of an address family.
constexpr std::string_view kAllIPv6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

}  // namespace

Status newOutboundRule(proc::CommandRunner& r, std::string_view name, std::string_view rest) {
    auto quoted = proc::psQuote(name);
    if (!quoted) return quoted.error();
    return runQuiet(
        r, powershellCommand("New-NetFirewallRule -DisplayName " + *quoted + " -Direction Outbound " + std::string(rest)));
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
    return newOutboundRule(r, name,
                           "-Action Allow -Protocol " + std::string(protocol) + " -RemotePort 53 -RemoteAddress " + *list +
                               " -Profile Any");
}

Status newDNSBlockRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol) {
    return newOutboundRule(r, name, "-Action Block -Protocol " + std::string(protocol) + " -RemotePort 53 -Profile Any");
}

Status newIPv6BlockRule(proc::CommandRunner& r) {
    auto all = proc::psQuote(kAllIPv6);
    if (!all) return all.error();
    return newOutboundRule(r, kIPv6BlockRule, "-Action Block -Protocol Any -Profile Any -RemoteAddress " + *all);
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

void FirewallRules::removeQUICRule() {
    if (!quicBlockApplied_) return;
    (void)removeFirewallRules(r_, kQUICBlockRule);
    quicBlockApplied_ = false;
}

}  // namespace zelk::platform
