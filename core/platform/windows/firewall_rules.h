#pragma once
// The core's Windows Firewall rules of the connection's protection: four for outbound DNS (allowed
// to the tunnel's servers, blocked elsewhere) and one that blocks all outbound IPv6 (the kill
// switch's block is kill_switch_block.h's). FirewallRules records which of its rules may exist, so
// a removal acts exactly when something of the core's is there.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

inline constexpr std::string_view kDNSAllowUDPRule = "ZelkVPN DNS Allow UDP";
inline constexpr std::string_view kDNSAllowTCPRule = "ZelkVPN DNS Allow TCP";
inline constexpr std::string_view kDNSBlockUDPRule = "ZelkVPN DNS Block UDP";
inline constexpr std::string_view kDNSBlockTCPRule = "ZelkVPN DNS Block TCP";
inline constexpr std::string_view kIPv6BlockRule = "ZelkVPN IPv6 Block";
inline constexpr std::string_view kQUICBlockRule = "ZelkVPN Block QUIC";

// The last line of a script that reports: a script cut short never prints it.
inline constexpr std::string_view kScriptEndMark = "#end";

// How a removal names its rules: by their unique names, or by display names.
enum class RuleKey { Name, DisplayName };
// Get-NetFirewallRule -<Name|DisplayName> '<a>','<b>' -ErrorAction SilentlyContinue |
//   Remove-NetFirewallRule; Get-NetFirewallRule -<...> '<a>','<b>' -ErrorAction SilentlyContinue |
//   Select-Object -ExpandProperty <Name|DisplayName>; '#end'
// Removes the rules of exactly these names, never a pattern (a name that holds a wildcard
// character is refused), and returns those that are still there. Fails unless the script ran to
// its end.
Result<std::vector<std::string>> removeRulesNamed(proc::CommandRunner& r, RuleKey key,
                                                  const std::vector<std::string>& names);
// New-NetFirewallRule -DisplayName '<name>' -Direction Outbound <rest>
Status newOutboundRule(proc::CommandRunner& r, std::string_view name, std::string_view rest);
// New-NetFirewallRule -DisplayName '<name>' -Direction Outbound -Action Allow -Protocol <UDP|TCP>
//   -RemotePort 53 -RemoteAddress @('<server>',...) -Profile Any
Status newDNSAllowRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol,
                       const std::vector<std::string>& servers);
// New-NetFirewallRule -DisplayName '<name>' -Direction Outbound -Action Block -Protocol <UDP|TCP>
//   -RemotePort 53 -Profile Any
Status newDNSBlockRule(proc::CommandRunner& r, std::string_view name, std::string_view protocol);
// New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -Direction Outbound -Action Block
//   -Protocol Any -Profile Any -RemoteAddress '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'
// New-NetFirewallRule has no -AddressFamily parameter; a rule whose remote addresses span the
// whole IPv6 range matches every IPv6 packet and no IPv4 one.
Status newIPv6BlockRule(proc::CommandRunner& r);

// Which of the core's rule sets may exist.
struct FirewallRecord {
    bool dnsRules = false;
    bool ipv6Rule = false;

    bool empty() const { return !dnsRules && !ipv6Rule; }
    bool operator==(const FirewallRecord&) const = default;
};

// The rule sets of one connection. A set is recorded as possibly there before its first rule is
// created, and the record handed to persist. Not thread-safe: the caller holds the protection
// lock.
class FirewallRules {
public:
    // Writes the record where it outlives the process; a failure stops the creation it announces.
    using Persist = std::function<Status()>;

    explicit FirewallRules(proc::CommandRunner& r) : r_(r) {}

    void setPersist(Persist persist) { persist_ = std::move(persist); }
    FirewallRecord record() const { return {dns_ != Mark::Clear, ipv6_ != Mark::Clear}; }
    // Takes over what an earlier run recorded, so the next removal acts on it.
    void adopt(const FirewallRecord& r);

    // Creates the four DNS rules, allowing the given servers, unless they were created already.
    // A creation that fails takes the ones before it away again.
    Status applyDNSFirewallRules(std::string_view tunName, const std::vector<std::string>& servers);
    // Removes the DNS rules when some may exist; a failed removal is tried again next time. The
    // IPv6 rule counts as removed too when its removal failed because it was not there.
    void removeDNSFirewallRules();
    Status applyIPv6FirewallRules();
    void removeIPv6FirewallRules();
    // Removes the QUIC rule when the core created it, which it never does.
    void removeQUICRule();

    bool dnsFirewallApplied() const { return dns_ == Mark::Applied; }
    bool ipv6FirewallApplied() const { return ipv6_ == Mark::Applied; }

private:
    // Clear: none of the set exists. Applied: the whole set exists. Leftover: part of it may
    // exist (a creation or a removal failed).
    enum class Mark { Clear, Applied, Leftover };

    void remove(Mark& mark, const std::vector<std::string>& displayNames);
    Status createDNSRules(const std::vector<std::string>& servers);
    // Marks a set as possibly there and persists it; on failure the mark goes back.
    Status announce(Mark& mark);
    void persistQuietly();

    proc::CommandRunner& r_;
    Persist persist_;
    Mark dns_ = Mark::Clear;
    Mark ipv6_ = Mark::Clear;
    bool quicBlockApplied_ = false;
};

}  // namespace zelk::platform
