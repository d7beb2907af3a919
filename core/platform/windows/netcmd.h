#pragma once
// The core's command layer for the Windows network tools: one function per netsh, route and
// PowerShell command line the core sends, and the parsers of what those tools print. Every tool
// is started hidden through the CommandRunner, with standard output and standard error merged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

// Every tool run is bounded, so a hung tool cannot hold the platform's lock for ever.
inline constexpr std::chrono::seconds kCommandTimeout{60};

// A command ready to start: the tool by its bare name (the runner maps it to the System32 path)
// and its arguments, each passed as one argument.
struct Command {
    std::string program;
    std::vector<std::string> args;
};

Command hiddenCommand(std::string program, std::vector<std::string> args);
// powershell -NoProfile -NonInteractive -Command <script>
Command powershellCommand(std::string script);

// Runs the command and returns what it left behind; fails only when it could not run to its end.
Result<proc::CommandOutput> execute(proc::CommandRunner& runner, const Command& cmd);
// Runs the command and discards its output. A failure reads "<program> <args>: <cause> (<output>)"
// with the cause "exit status N" or the reason the tool did not run.
Status run(proc::CommandRunner& runner, const Command& cmd);
// The output of a command that ended with exit code 0; otherwise the cause alone ("exit status N").
Result<std::string> output(proc::CommandRunner& runner, const Command& cmd);
// Runs the command for its effect; a failure is the cause alone ("exit status N"), as output gives it.
Status runQuiet(proc::CommandRunner& runner, const Command& cmd);

// "name=Wi-Fi", or name="Wi-Fi 2" when the name holds a blank or a tab.
std::string formatNetshName(std::string_view name);
// key=value, or key="value" when the value holds a blank or a tab.
std::string formatNetshValue(std::string_view key, std::string_view value);

// netsh interface ip set address <name> static <address> <mask>
Status setInterfaceAddress(proc::CommandRunner& r, std::string_view name, std::string_view address, std::string_view mask);
// Set-NetIPInterface -InterfaceAlias '<name>' -NlMtuBytes <mtu> -ErrorAction Stop, and when that
// fails netsh interface ipv4 set subinterface <name> mtu=<mtu> store=active. Nothing for mtu <= 0.
Status setInterfaceMTU(proc::CommandRunner& r, std::string_view name, int64_t mtu);
// netsh interface ip set address <name> dhcp
Status setInterfaceDHCP(proc::CommandRunner& r, std::string_view name);
// netsh interface set interface <name> newname=<new name>
Status renameInterface(proc::CommandRunner& r, std::string_view oldName, std::string_view newName);
// The index of the adapter named exactly name in netsh interface ipv4 show interfaces.
Result<uint32_t> interfaceIndex(proc::CommandRunner& r, std::string_view name);
// route.exe says nothing by its exit code and speaks the system's language: each route change
// below is judged by reading the route table back (route print -4), whatever the tool printed.

// route ADD <dest> MASK <mask> <gateway> IF <index>; success when the table shows the route
// afterwards (a route that was there already counts).
Status addRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                uint32_t ifIndex);
// route DELETE <dest> MASK <mask> <gateway> IF <index>; success when the table no longer shows
// the route (one that was gone already counts).
Status deleteRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                   uint32_t ifIndex);
// route ADD <ip> MASK 255.255.255.255 <gateway>, judged as addRoute.
Status addHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway);
// route DELETE <ip> MASK 255.255.255.255 <gateway>, judged as deleteRoute.
Status deleteHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway);
// The gateway of the default route with the lowest metric in route print -4.
Result<std::string> defaultGatewayIPv4(proc::CommandRunner& r);

// The IPv4 addresses of a host: a literal as itself (IPv4-mapped IPv6 unwrapped, other IPv6
// dropped), a name through the system resolver; nothing when the lookup fails.
std::vector<std::string> resolveHostIPv4(std::string_view host);
// Trimmed, empty entries dropped, first occurrence kept.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);

// Who an adapter is, whatever it is called: its interface GUID (InterfaceGuid of Get-NetAdapter,
// "{...}") and the instance id of its device (PnPDeviceID; "SWD\Wintun\{...}" for the Wintun
// adapter the bridge makes). Any program can give an adapter any name; these stay the adapter's
// own, so the core takes an adapter for its own only by them, as recorded when it appeared.
struct AdapterIdentity {
    std::string interfaceGuid;
    std::string pnpDeviceId;

    bool empty() const { return interfaceGuid.empty() && pnpDeviceId.empty(); }
    bool operator==(const AdapterIdentity&) const = default;
};

struct netAdapterInfo {
    std::string Name;
    std::string Status;
    std::string PnPDeviceID;
    std::string InterfaceGuid;
    uint32_t InterfaceIndex = 0;

    AdapterIdentity identity() const { return {InterfaceGuid, PnPDeviceID}; }
};

// The device of a Wintun adapter, the kind the TUN bridge creates: "SWD\Wintun\{...}". Only such
// an adapter is ever removed or taken over by the core; a physical adapter never is.
bool isTunnelAdapter(const netAdapterInfo& a);
// Both parts present and well formed: a braced GUID, and a Wintun device's instance id of
// printable characters. Only such an identity is recorded and acted on.
bool isTunnelIdentity(const AdapterIdentity& id);

// The adapters (hidden ones included) whose name begins with prefix, ignoring case:
// Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like '<prefix>*'} |
//   Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json
Result<std::vector<netAdapterInfo>> listNetAdapters(proc::CommandRunner& r, std::string_view prefix);
// The adapter of that identity, whatever its name; nothing when it is not there:
// Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '<guid>' -and
//   $_.PnPDeviceID -eq '<device>' } | Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex |
//   ConvertTo-Json
Result<std::optional<netAdapterInfo>> findNetAdapter(proc::CommandRunner& r, const AdapterIdentity& id);
// Removes the device of the adapter of that identity (Windows has no cmdlet that removes an
// adapter); runs nothing for an identity that is not a Wintun adapter's:
// Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '<guid>' -and
//   $_.PnPDeviceID -eq '<device>' } | ForEach-Object { pnputil /remove-device $_.PnPDeviceID }
Status removeNetAdapter(proc::CommandRunner& r, const AdapterIdentity& id);

enum class AdapterRemoval {
    Absent,   // not there (it went with its bridge)
    Removed,  // there, and gone now
    Left,     // still there after its removal
};
// Removes the adapter of that identity when it is there; a second look tells whether it went.
// A failed look is returned unchanged.
Result<AdapterRemoval> removeTunAdapter(proc::CommandRunner& r, const AdapterIdentity& id);
// Of the adapters listed now, the one a bridge started since the listing before brought: a Wintun
// adapter with a well-formed identity whose interface GUID was not listed before, named name
// (ignoring case), or when exact is false, whose name begins with name (case-sensitive).
std::optional<netAdapterInfo> newTunAdapter(const std::vector<netAdapterInfo>& now,
                                            const std::vector<netAdapterInfo>& before, std::string_view name, bool exact);

// ---- parsers of the tools' output ----

struct InterfaceLine {
    uint32_t index = 0;
    std::string name;
};
// The rows of netsh interface ipv4 show interfaces: Idx, Met, MTU, State, then the name, which
// may hold blanks. Header, rule and empty lines are skipped.
std::vector<InterfaceLine> parseInterfaceTable(std::string_view text);
// One active route of route print -4.
struct RouteRow {
    std::string destination, mask;
    std::string gateway;  // "" for on-link, whatever word the system's language has for it
    std::string interfaceAddress;
    int64_t metric = 0;
};
// The active IPv4 routes, read by their shape alone (addresses and numbers), so the headings and
// the on-link word of any language are passed over.
std::vector<RouteRow> parseRouteTable(std::string_view routePrint);
// The gateway of the default route through a gateway with the lowest metric (first listed on a
// tie).
std::optional<std::string> parseDefaultGateway(std::string_view routePrint);
// ConvertTo-Json of Name/Status/PnPDeviceID/InterfaceGuid/InterfaceIndex records: "" or "null" is
// none, "{" one, otherwise an array.
Result<std::vector<netAdapterInfo>> parseNetAdapters(std::string_view json);

}  // namespace zelk::platform
