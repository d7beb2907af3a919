#pragma once
// The kill switch's block. While the switch is on and a connection is up or held, outbound traffic
// of every IP protocol, IPv4 and IPv6, leaves only through the tunnel, to the VPN server, to
// loopback (which Windows Firewall never filters) and as DHCP (a client's port 68 to a server's 67,
// at the broadcast address or the server of a lease). It lives in Windows Firewall's persistent
// store, so a crash of the core, a power cut or a reboot leaves it standing:
//  - every profile on, with the default outbound action Block: what no allow rule names is dropped;
//  - allow rules for the tunnel, the server and DHCP. The tunnel is known by its address, which the
//    core gives it: under Windows' strong host model only the tunnel's interface sends from it, and
//    the rule needs no adapter to exist, so the block stands before the bridge makes its adapter
//    and across a reconnect that brings a new one;
//  - block rules for IPv4 from every other address to every address but the server's, loopback and
//    DHCP's, and for all IPv6. Windows applies a block rule before any allow rule, so the allow
//    rules that were there before (Windows' own "Core Networking" ones, other programs') open no
//    road around the block.
// Each profile's state is recorded before it is changed and put back exactly.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

inline constexpr std::string_view kKillSwitchAllowTunnelRule = "ZelkVPN Kill Switch Allow Tunnel";
inline constexpr std::string_view kKillSwitchAllowServerRule = "ZelkVPN Kill Switch Allow Server";
inline constexpr std::string_view kKillSwitchAllowDHCPRule = "ZelkVPN Kill Switch Allow DHCP";
inline constexpr std::string_view kKillSwitchBlockIPv4Rule = "ZelkVPN Kill Switch Block IPv4";
inline constexpr std::string_view kKillSwitchBlockIPv6Rule = "ZelkVPN Kill Switch Block IPv6";
// The kill switch's rules, removed together.
inline constexpr std::string_view kKillSwitchRulePattern = "ZelkVPN Kill Switch *";

// A firewall profile's settings the block changes, as the cmdlets name them: Enabled "True",
// "False" or "NotConfigured"; DefaultOutboundAction "Allow", "Block" or "NotConfigured".
struct ProfileState {
    std::string name;  // Domain, Private or Public
    std::string enabled;
    std::string defaultOutboundAction;
    bool operator==(const ProfileState&) const = default;
};

// True when every field holds one of the cmdlets' own words: only such values are ever put back.
bool isProfileState(const ProfileState& p);

// What the block lets through besides loopback and DHCP.
struct KillSwitchScope {
    std::vector<std::string> servers;  // the VPN server's IPv4 addresses
    std::string tunnelAddress;         // the tunnel's IPv4 address; "" when no tunnel is known
    bool operator==(const KillSwitchScope&) const = default;
};

// What of the block may exist, for the journal.
struct KillSwitchRecord {
    bool rules = false;     // rules of the block may exist
    bool complete = false;  // the whole block stands, for scope
    KillSwitchScope scope;
    std::vector<std::string> dhcpServers;  // the lease servers the DHCP rule names
    // The profiles as they were before the block changed them; empty while they are not changed.
    std::vector<ProfileState> profiles;

    bool empty() const { return !rules && profiles.empty(); }
    bool operator==(const KillSwitchRecord&) const = default;
};

// The IPv4 ranges ("a.b.c.d-e.f.g.h", or one address) that cover every address except the given
// ones; loopback (127.0.0.0/8) is left out too when withoutLoopback. Entries that are not IPv4
// address literals are ignored.
std::vector<std::string> rangesWithout(const std::vector<std::string>& holes, bool withoutLoopback);

// Get-NetFirewallProfile -Profile Domain,Private,Public |
//   Format-Table -Property Name,Enabled,DefaultOutboundAction -HideTableHeaders
// The table shows the settings by their enum names, which no language changes. Fails unless all
// three profiles are read.
Result<std::vector<ProfileState>> firewallProfiles(proc::CommandRunner& r);
// Set-NetFirewallProfile -Profile <name>,... -Enabled <enabled> -DefaultOutboundAction <action>
Status setFirewallProfiles(proc::CommandRunner& r, const std::vector<std::string>& names, std::string_view enabled,
                           std::string_view defaultOutboundAction);
// Get-NetFirewallRule -DisplayName '<pattern>' -ErrorAction SilentlyContinue |
//   Select-Object -ExpandProperty DisplayName
// The display names of the rules the pattern matches; none is an empty list.
Result<std::vector<std::string>> firewallRuleNames(proc::CommandRunner& r, std::string_view pattern);
// Get-ChildItem -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces' |
//   Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object -ExpandProperty DhcpServer
// The servers of the adapters' leases (an adapter without a lease shows 255.255.255.255, left out).
Result<std::vector<std::string>> dhcpServers(proc::CommandRunner& r);

class KillSwitchBlock {
public:
    // Writes the record where it outlives the process; a failure stops the change it announces.
    using Persist = std::function<Status()>;

    explicit KillSwitchBlock(proc::CommandRunner& r) : r_(r) {}

    void setPersist(Persist persist) { persist_ = std::move(persist); }
    const KillSwitchRecord& record() const { return rec_; }
    // Takes over what an earlier run recorded: a complete block for the same scope is kept as it
    // stands once it is read back whole (something may have removed rules since, or put a
    // profile back), anything else is made anew or removed.
    void adopt(const KillSwitchRecord& r) {
        rec_ = r;
        adopted_ = true;
    }

    // Makes the block for scope, unless it stands for it already. Made again (the rules removed and
    // created) when the scope differs; the profiles keep the block meanwhile. A failure leaves what
    // was made (a part of the block is better than none), recorded for the removal.
    Status apply(const KillSwitchScope& scope);
    // Puts the profiles back and removes the rules; what could not be undone stays recorded and is
    // tried again next time. True when nothing of the block is left.
    bool remove();
    bool applied() const { return rec_.complete; }

private:
    Status createRules(const KillSwitchScope& scope, const std::vector<std::string>& dhcp);
    // The recorded block read back: every rule of it there, every profile blocking.
    bool standsAsRecorded();
    Status persist();

    proc::CommandRunner& r_;
    Persist persist_;
    KillSwitchRecord rec_;
    bool adopted_ = false;  // rec_ came from an earlier run and was not read back yet
};

}  // namespace zelk::platform
