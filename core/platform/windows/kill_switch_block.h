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
//    the DHCP hosts (the lease servers and the broadcast address), for the DHCP hosts by TCP, by
//    ICMP and by UDP on any road but port 68 to port 67, and for all IPv6. Windows applies a block
//    rule before any allow rule, so the allow rules that were there before (Windows' own "Core
//    Networking" ones, other programs') open no road around the block. A rule names one protocol,
//    so what else reaches a lease server is left to the default action; only administrators can
//    send such packets on Windows.
// Each rule is made under a unique name (-Name) of its own, recorded before it is made, and only
// rules of the recorded names are ever read back or removed: a rule of a user's, whatever it is
// called, is never touched. A block made again (another server, another lease) stands whole
// before the rules of the one before it go, so the machine never holds less than either.
// Each profile's state is recorded before it is changed and put back exactly.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

// The rules' display names, as the firewall's own tools list them.
inline constexpr std::string_view kKillSwitchAllowTunnelRule = "ZelkVPN Kill Switch Allow Tunnel";
inline constexpr std::string_view kKillSwitchAllowServerRule = "ZelkVPN Kill Switch Allow Server";
inline constexpr std::string_view kKillSwitchAllowDHCPRule = "ZelkVPN Kill Switch Allow DHCP";
inline constexpr std::string_view kKillSwitchBlockIPv4Rule = "ZelkVPN Kill Switch Block IPv4";
inline constexpr std::string_view kKillSwitchBlockIPv6Rule = "ZelkVPN Kill Switch Block IPv6";
inline constexpr std::string_view kKillSwitchBlockDHCPHostsTCPRule = "ZelkVPN Kill Switch Block DHCP Hosts TCP";
inline constexpr std::string_view kKillSwitchBlockDHCPHostsUDPRule = "ZelkVPN Kill Switch Block DHCP Hosts UDP";
inline constexpr std::string_view kKillSwitchBlockDHCPHostsPort67Rule = "ZelkVPN Kill Switch Block DHCP Hosts UDP Port 67";
inline constexpr std::string_view kKillSwitchBlockDHCPHostsICMPRule = "ZelkVPN Kill Switch Block DHCP Hosts ICMP";
// The group the rules are made in, so the firewall's tools show them together.
inline constexpr std::string_view kKillSwitchGroup = "ZelkVPN Kill Switch";
// Every unique name the block gives a rule starts so: "ZelkVPN-KillSwitch-<generation>-<part>".
inline constexpr std::string_view kKillSwitchIdPrefix = "ZelkVPN-KillSwitch-";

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
// True for a unique name the block gives its rules (the prefix, then letters, digits and dashes).
bool isKillSwitchRuleId(std::string_view id);

// What the block lets through besides loopback and DHCP.
struct KillSwitchScope {
    std::vector<std::string> servers;  // the VPN server's IPv4 addresses
    std::string tunnelAddress;         // the tunnel's IPv4 address; "" when no tunnel is known
    bool operator==(const KillSwitchScope&) const = default;
};

// What of the block may exist, for the journal.
struct KillSwitchRecord {
    bool rules = false;     // rules of the block may exist
    bool complete = false;  // the whole block stands, for scope and dhcpServers
    KillSwitchScope scope;
    std::vector<std::string> dhcpServers;  // the lease servers the rules name
    // The profiles as they were before the block changed them; empty while they are not changed.
    std::vector<ProfileState> profiles;
    // The unique names of the rules that may exist.
    std::vector<std::string> ruleIds;
    // Rules of a version that named them by display name only may exist too, removed by those
    // display names.
    bool legacyRules = false;

    bool empty() const { return !rules && profiles.empty(); }
    bool operator==(const KillSwitchRecord&) const = default;
};

// One rule of the block as it is made and as it must read back.
struct KillSwitchRule {
    std::string part;  // "BlockIPv4", "AllowServer", ...: the unique name's last word
    std::string_view displayName;
    std::string action;                                        // Allow or Block
    std::string protocol;                                      // Any, TCP, UDP, ICMPv4
    std::vector<std::string> localPorts, remotePorts;          // {"Any"} when the rule names none
    std::vector<std::string> localAddresses, remoteAddresses;  // {"Any"} when the rule names none
    bool operator==(const KillSwitchRule&) const = default;
};

// The rules of the block for scope and the lease servers dhcp, the block rules first.
std::vector<KillSwitchRule> killSwitchRules(const KillSwitchScope& scope, const std::vector<std::string>& dhcp);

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
// Get-ChildItem -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces' |
//   Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object -ExpandProperty DhcpServer
// The servers of the adapters' leases (an adapter without a lease shows 255.255.255.255, left out).
Result<std::vector<std::string>> dhcpServers(proc::CommandRunner& r);

// A rule as the firewall lists it, in the cmdlets' own words.
struct ListedRule {
    std::string id;  // its unique name
    std::string enabled, direction, action, profile, protocol;
    std::vector<std::string> localPorts, remotePorts, localAddresses, remoteAddresses;
};

// Get-NetFirewallRule -Name '<id>',... -ErrorAction SilentlyContinue | ForEach-Object { '#rule';
//   $_.Name; '#enabled'; $_.Enabled; ...; $p = $_ | Get-NetFirewallPortFilter; '#protocol';
//   $p.Protocol; ...; $a = $_ | Get-NetFirewallAddressFilter; '#localaddress'; $a.LocalAddress; ...
//   }; '#end'
// Every field as the cmdlets print it, one value a line after its tag. Fails unless the listing
// ran to its end.
Result<std::vector<ListedRule>> listFirewallRules(proc::CommandRunner& r, const std::vector<std::string>& ids);
// Whether a listed rule is the wanted one: enabled, outbound, any profile, the same action and
// protocol, the same ports, and addresses that cover the same ranges however they are written.
bool sameRule(const ListedRule& listed, const KillSwitchRule& wanted);

class KillSwitchBlock {
public:
    // Writes the record where it outlives the process; a failure stops the change it announces.
    using Persist = std::function<Status()>;
    // A new generation for the unique names of a block made anew.
    using Generation = std::function<std::string()>;

    explicit KillSwitchBlock(proc::CommandRunner& r);

    void setPersist(Persist persist) { persist_ = std::move(persist); }
    void setGeneration(Generation generation) { generation_ = std::move(generation); }
    const KillSwitchRecord& record() const { return rec_; }
    // Takes over what an earlier run recorded, to be read back and made anew or removed.
    void adopt(const KillSwitchRecord& r) { rec_ = r; }

    // Makes the block for scope, unless it stands for it already: the record says so and every
    // rule of it reads back whole, with every profile blocking (something may have removed or
    // changed a rule, or put a profile back, since it was made). Otherwise the block is made anew:
    // its rules stand, the profiles block, and only then do the rules of the block before it go.
    // A failure leaves what was made (a part of the block is better than none), recorded for the
    // removal.
    Status apply(const KillSwitchScope& scope);
    // Puts the profiles back and removes the rules; what could not be undone stays recorded and is
    // tried again next time. True when nothing of the block is left.
    bool remove();
    bool applied() const { return rec_.complete; }

private:
    // The recorded block read back whole against wanted.
    bool standsAsRecorded(const std::vector<KillSwitchRule>& wanted);
    // Removes the rules of the given unique names (and the display names of a block recorded
    // without them, when legacy); what still stands stays recorded. True when none is left.
    bool removeRules(const std::vector<std::string>& ids, bool legacy);
    Status persist();

    proc::CommandRunner& r_;
    Persist persist_;
    Generation generation_;
    KillSwitchRecord rec_;
};

}  // namespace zelk::platform
