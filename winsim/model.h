#pragma once
// The simulated host's model of Windows networking: adapters, the IPv4 routes added on top of
// what the adapters bring, DNS-over-HTTPS registrations, firewall rules and profiles, and the
// language the tools answer in. It holds only what Windows itself would show; the simulator's own
// bookkeeping lives elsewhere (sim_state.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"

namespace zelk::winsim {

// What the network's DHCP server hands an adapter that asks.
struct DhcpLease {
    std::string address, mask, gateway;
    std::vector<std::string> dnsServers;
};

struct Adapter {
    std::string name;
    std::string description;
    uint32_t index = 0;
    std::string mac;            // "A4-5E-60-C1-22-33"; empty for tunnels
    std::string status = "Up";  // Up, Disconnected, Disabled or Not Present
    bool hidden = false;        // listed by the NetAdapter cmdlets only with -IncludeHidden
    uint32_t metric = 25;       // IPv4 interface metric
    uint32_t mtu = 1500;        // IPv4 NlMtu
    bool dhcp = true;
    std::string address, mask, gateway;  // current IPv4 configuration; empty when none
    std::optional<DhcpLease> lease;
    std::string dnsSource = "dhcp";       // "dhcp" or "static"
    std::vector<std::string> dnsServers;  // the static list
    bool ipv6 = true;                     // the ms_tcpip6 binding
    uint64_t inOctets = 0, outOctets = 0;
    std::string pnpDeviceId;  // the device's instance id: "SWD\Wintun\{...}", "PCI\VEN_8086&..."
    std::string linkSpeed = "1 Gbps";
    // The interface GUID, the adapter's own whatever it is called; "" takes the one derived from
    // the index (interfaceGuid below), as the sample hosts do.
    std::string interfaceGuid;
};

// A route added with route ADD (or by the stand-in programs). "0.0.0.0" as gateway means
// on-link, which is how Windows stores a route whose gateway is the interface's own address.
struct Route {
    std::string destination, mask, gateway;
    uint32_t interfaceIndex = 0;
    uint32_t metric = 1;
};

struct DohServer {
    std::string serverAddress, dohTemplate;
    bool allowFallbackToUdp = false, autoUpgrade = false;
};

struct FirewallRule {
    std::string name;  // "{GUID}" unless created with -Name
    std::string displayName;
    std::string description;
    std::string group;
    bool enabled = true;
    std::string direction = "Inbound";
    std::string action = "Allow";
    std::string protocol = "Any";
    std::vector<std::string> localPort{"Any"}, remotePort{"Any"};
    std::vector<std::string> localAddress{"Any"}, remoteAddress{"Any"};
    std::string profile = "Any";
    std::string program = "Any";
    // The interfaces the rule is limited to, by alias (New-NetFirewallRule -InterfaceAlias).
    std::vector<std::string> interfaceAlias{"Any"};
};

// A profile of Windows Firewall as Get-NetFirewallProfile shows it, with the cmdlets' enum names
// as values: Enabled "True", "False" or "NotConfigured" (on); the default actions "Allow",
// "Block" or "NotConfigured" (inbound: block, outbound: allow).
struct FirewallProfile {
    std::string name;  // Domain, Private or Public
    std::string enabled = "True";
    std::string defaultInboundAction = "NotConfigured";
    std::string defaultOutboundAction = "NotConfigured";
};

// The three profiles of a Windows as installed: on, default actions not configured.
std::vector<FirewallProfile> defaultFirewallProfiles();

struct HostState {
    std::vector<Adapter> adapters;
    std::vector<Route> routes;
    std::vector<DohServer> doh;
    std::vector<FirewallRule> firewallRules;
    std::vector<FirewallProfile> firewallProfiles = defaultFirewallProfiles();
    // The display language of the host: route.exe and netsh print their messages, headings and
    // states in it ("en-US", "de-DE" and "ru-RU" are simulated).
    std::string language = "en-US";
};

json::Json toJson(const HostState& s);
// One adapter as the host state file holds it; the reader fails on a missing name, a member of
// the wrong type, or an index, metric or MTU out of range.
json::Json adapterJson(const Adapter& a);
bool readAdapter(const json::Json& j, Adapter& a);
Result<HostState> hostStateFromJson(const json::Json& j);
Result<HostState> parseHostState(std::string_view text);
std::string dumpHostState(const HostState& s);
// The same with every firewall rule's id blanked: a rule removed and made again (as the kill
// switch's block is at each start that holds) compares equal to the one before.
std::string dumpHostStateIgnoringRuleIds(HostState s);

// The loopback pseudo-interface every Windows host has; it is implied, never stored.
inline constexpr uint32_t kLoopbackIndex = 1;
inline constexpr const char* kLoopbackName = "Loopback Pseudo-Interface 1";
inline constexpr uint32_t kLoopbackMetric = 75;

// Adapter names compare without regard to case on Windows.
Adapter* findAdapter(HostState& s, std::string_view name);
const Adapter* findAdapter(const HostState& s, std::string_view name);
Adapter* findAdapterByIndex(HostState& s, uint32_t index);
const Adapter* findAdapterByIndex(const HostState& s, uint32_t index);

// The adapter's interface GUID, as Get-NetAdapter shows it and as the TCP/IP registry keys are
// named: its own, or when it has none one derived from the index
// ("{0000000C-5A1C-4E7D-9B2F-00000000000C}"), which the model keeps stable across renames as
// Windows keeps the GUID. An adapter made later under a reused index (the stand-in bridge's) has
// a GUID of its own, so it is never taken for the one before it.
std::string interfaceGuid(const Adapter& a);
// A fresh random GUID in braces, in capitals, as Windows shows interface GUIDs.
std::string newGuid();

bool isPresent(const Adapter& a);    // not a leftover of a removed device
bool isBound(const Adapter& a);      // present and enabled: it has IP interfaces
bool isConnected(const Adapter& a);  // status Up
// Connected and holding an IPv4 address: its routes are active.
bool hasActiveIPv4(const Adapter& a);
std::vector<std::string> effectiveDnsServers(const Adapter& a);
// The DHCP server of the adapter's lease; the sample networks' routers hand out the leases, so it
// is the lease's gateway. Empty without a lease.
std::string dhcpServerOf(const Adapter& a);
FirewallProfile* findFirewallProfile(HostState& s, std::string_view name);

// Removes the adapter and every route that goes through it.
void removeAdapter(HostState& s, uint32_t index);
// The next free interface index (Windows hands out increasing numbers).
uint32_t nextInterfaceIndex(const HostState& s);

// One line of the IPv4 route table as route print shows it.
struct ActiveRoute {
    uint32_t destination = 0, mask = 0;
    std::optional<uint32_t> gateway;  // nothing: on-link
    uint32_t interfaceIndex = 0;
    uint32_t interfaceAddress = 0;
    uint32_t metric = 0;  // route metric plus interface metric
    bool persistent = false;
};
// The routes of connected adapters (their own on-link and default routes) with the added
// routes, sorted as route print lists them.
std::vector<ActiveRoute> activeIPv4Routes(const HostState& s);

}  // namespace zelk::winsim
