/*
 * Creates and removes the core's outbound firewall rules by running PowerShell's
 * New-NetFirewallRule, Get-NetFirewallRule and Remove-NetFirewallRule through a CommandRunner. The
 * free functions quote names and addresses and build the scripts, and FirewallRules uses them for
 * the DNS set and the IPv6 rule. Each set has a Mark. announce moves it to Leftover and persists
 * it before any rule is created, a full creation moves it to Applied, and a removal moves it back
 * to Clear only when nothing of the set is listed afterwards. Rules left with the same display
 * names are removed before each creation, so a set is never created twice.
 */
#include "core/platform/windows/firewall_rules.h"

#include "common/base/strings.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

// Every IPv6 address, as a range the firewall takes in place of an address family.
constexpr std::string_view kAllIPv6 = "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Built on the first call and shared afterwards, in the same order in which createDNSRules creates
// the rules.
const std::vector<std::string>& dnsRuleNames() {
    static const std::vector<std::string> names{std::string(kDNSAllowUDPRule), std::string(kDNSAllowTCPRule),
                                                std::string(kDNSBlockUDPRule), std::string(kDNSBlockTCPRule)};
    return names;
}

}  // namespace

Status newOutboundRule(proc::CommandRunner& r, std::string_view name, std::string_view rest) {
    // Only the name is quoted. rest is appended as it is, so it must already be well-formed
    // parameter text.
    auto quoted = proc::psQuote(name);
    if (!quoted) return quoted.error();
    return runQuiet(
        r, powershellCommand("New-NetFirewallRule -DisplayName " + *quoted + " -Direction Outbound " + std::string(rest)));
}

Result<std::vector<std::string>> removeRulesNamed(proc::CommandRunner& r, RuleKey key,
                                                  const std::vector<std::string>& names) {
    // Runs no script at all, and reports nothing left.
    if (names.empty()) return std::vector<std::string>{};
    // -Name and -DisplayName take wildcards: a name that holds one would be a pattern.
    for (const auto& n : names) {
        // An empty name is refused along with the wildcard characters. The backtick is
        // PowerShell's escape character.
        if (n.empty() || n.find_first_of("*?[]`") != std::string::npos) {
            return Error("not a rule name of the core's: " + quote(n));
        }
    }
    auto list = proc::formatPSArray(names);
    if (!list) return list.error();
    // The same key both selects the rules and names the property that is printed, so the names in
    // left match the names passed in.
    const std::string param = key == RuleKey::Name ? "Name" : "DisplayName";
    const std::string select = "Get-NetFirewallRule -" + param + " " + *list + " -ErrorAction SilentlyContinue";
    // The second Get-NetFirewallRule runs after the removal, so every printed name is a rule that
    // survived it. For example, with A and B where only A goes, the output "B\n#end" gives left =
    // {B}.
    auto out = output(r, powershellCommand(select + " | Remove-NetFirewallRule; " + select +
                                           " | Select-Object -ExpandProperty " + param + "; '" +
                                           std::string(kScriptEndMark) + "'"));
    if (!out) return Error::wrap("remove firewall rules", out.error());
    std::vector<std::string> left;
    bool ended = false;
    for (const auto& line : split(*out, "\n")) {
        const std::string_view name = trimSpace(line);
        if (name == kScriptEndMark) {
            ended = true;
        } else if (!name.empty()) {
            left.emplace_back(name);
        }
    }
    // Without the mark the listing may be cut short, so an empty list would not prove that every
    // rule is gone.
    if (!ended) return Error("remove firewall rules: the listing after the removal did not end");
    return left;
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

void FirewallRules::adopt(const FirewallRecord& r) {
    // Recorded sets become Leftover rather than Applied, so the next apply removes them and
    // creates them anew, and the next remove acts on them.
    dns_ = r.dnsRules ? Mark::Leftover : Mark::Clear;
    ipv6_ = r.ipv6Rule ? Mark::Leftover : Mark::Clear;
}

Status FirewallRules::announce(Mark& mark) {
    const Mark before = mark;
    mark = Mark::Leftover;
    // Only a change from Clear is written. A set that is already marked is already in the record
    // that was persisted.
    if (!persist_ || before != Mark::Clear) return {};
    if (auto st = persist_(); !st) {
        // Putting the mark back keeps record() in line with what was last persisted, and the
        // caller creates nothing.
        mark = before;
        return st;
    }
    return {};
}

void FirewallRules::persistQuietly() {
    if (persist_) (void)persist_();
}

void FirewallRules::remove(Mark& mark, const std::vector<std::string>& displayNames) {
    if (mark == Mark::Clear) return;
    // A rule that is not there any more (a removal whose record was not written) counts as gone.
    const auto left = removeRulesNamed(r_, RuleKey::DisplayName, displayNames);
    // A failed script also leaves the set Leftover, so the next removal tries again.
    mark = left && left->empty() ? Mark::Clear : Mark::Leftover;
    persistQuietly();
}

Status FirewallRules::applyDNSFirewallRules(std::string_view tunName, const std::vector<std::string>& servers) {
    if (dns_ == Mark::Applied) return {};
    if (tunName.empty()) return Error("tun interface name is required for DNS firewall rules");
    if (servers.empty()) return {};
    // Rules an earlier run left behind go first, so the set is never doubled.
    if (const auto left = removeRulesNamed(r_, RuleKey::DisplayName, dnsRuleNames()); left && left->empty()) {
        dns_ = Mark::Clear;
    }
    const std::vector<std::string> unique = uniqueStrings(servers);
    if (unique.empty()) {
        // The removal above may have cleared the mark, so the record is written even though no
        // rule is created.
        persistQuietly();
        return {};
    }
    if (auto st = announce(dns_); !st) return st;
    if (auto st = createDNSRules(unique); !st) {
        // No half set stays: the rules created before the failure go again.
        if (const auto left = removeRulesNamed(r_, RuleKey::DisplayName, dnsRuleNames()); left && left->empty()) {
            // A partial removal leaves the mark at Leftover, so removeDNSFirewallRules tries again
            // later.
            dns_ = Mark::Clear;
        }
        persistQuietly();
        return st;
    }
    dns_ = Mark::Applied;
    return {};
}

Status FirewallRules::createDNSRules(const std::vector<std::string>& servers) {
    // Stops at the first failure and leaves the rules created before it for the caller to remove.
    if (auto st = newDNSAllowRule(r_, kDNSAllowUDPRule, "UDP", servers); !st) return st;
    if (auto st = newDNSAllowRule(r_, kDNSAllowTCPRule, "TCP", servers); !st) return st;
    if (auto st = newDNSBlockRule(r_, kDNSBlockUDPRule, "UDP"); !st) return st;
    return newDNSBlockRule(r_, kDNSBlockTCPRule, "TCP");
}

void FirewallRules::removeDNSFirewallRules() { remove(dns_, dnsRuleNames()); }

Status FirewallRules::applyIPv6FirewallRules() {
    if (ipv6_ == Mark::Applied) return {};
    if (const auto left = removeRulesNamed(r_, RuleKey::DisplayName, {std::string(kIPv6BlockRule)}); left && left->empty()) {
        ipv6_ = Mark::Clear;
    }
    // The value after the cleanup of earlier rules is kept, because a failed New-NetFirewallRule
    // leaves the state just as it was.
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

void FirewallRules::removeIPv6FirewallRules() { remove(ipv6_, {std::string(kIPv6BlockRule)}); }

void FirewallRules::removeQUICRule() {
    if (!quicBlockApplied_) return;
    (void)removeRulesNamed(r_, RuleKey::DisplayName, {std::string(kQUICBlockRule)});
    quicBlockApplied_ = false;
}

}  // namespace zelk::platform
