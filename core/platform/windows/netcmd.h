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
// route ADD <dest> MASK <mask> <gateway> IF <index>; a route that exists already is success.
Status addRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                uint32_t ifIndex);
// route DELETE <dest> MASK <mask> <gateway> IF <index>
Status deleteRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                   uint32_t ifIndex);
// route ADD <ip> MASK 255.255.255.255 <gateway>; a route that exists already is success.
Status addHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway);
// route DELETE <ip> MASK 255.255.255.255 <gateway>
Status deleteHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway);
// True for route.exe's "Element not found.": the route to delete is not there (any more).
bool routeNotFound(const Error& e);
// The gateway of the default route with the lowest metric in route print -4.
Result<std::string> defaultGatewayIPv4(proc::CommandRunner& r);

// The IPv4 addresses of a host: a literal as itself (IPv4-mapped IPv6 unwrapped, other IPv6
// dropped), a name through the system resolver; nothing when the lookup fails.
std::vector<std::string> resolveHostIPv4(std::string_view host);
// Trimmed, empty entries dropped, first occurrence kept.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);

struct netAdapterInfo {
    std::string Name;
    std::string Status;
    std::string PnPDeviceID;
};

// The device of a Wintun adapter, the kind the TUN bridge creates: "SWD\Wintun\{...}". Only such
// an adapter is ever removed or taken over by the core; a physical adapter never is.
bool isTunnelAdapter(const netAdapterInfo& a);

// The adapters (hidden ones included) whose name begins with prefix, ignoring case.
Result<std::vector<netAdapterInfo>> listNetAdapters(proc::CommandRunner& r, std::string_view prefix);
// Removes the device of the Wintun adapter of that name (pnputil /remove-device on its PnP device
// id); an adapter of another kind is left alone.
Status removeNetAdapter(proc::CommandRunner& r, std::string_view name);
struct StaleAdapters {
    std::vector<std::string> removed;  // gone now
    std::vector<std::string> left;     // still there after their removal
    // Adapters of the name that are not tunnel adapters: never removed, and the name cannot
    // serve as the TUN adapter's while they exist.
    std::vector<std::string> foreign;
};
// Removes the Wintun adapter of exactly that name (ignoring case), up or not: it is called only
// while no bridge of this core runs, so it is not the core's (a bridge that outlived its core, or
// anything else, left it). When one was found the adapters are listed again, and what is still
// there is named. A failed listing is returned unchanged.
Result<StaleAdapters> cleanupTunAdapters(proc::CommandRunner& r, std::string_view name);
// The first Wintun adapter whose name begins with prefix (case-sensitive); "" when there is none.
Result<std::string> findInterfaceByPrefix(proc::CommandRunner& r, std::string_view prefix);

// ---- parsers of the tools' output ----

struct InterfaceLine {
    uint32_t index = 0;
    std::string name;
};
// The rows of netsh interface ipv4 show interfaces: Idx, Met, MTU, State, then the name, which
// may hold blanks. Header, rule and empty lines are skipped.
std::vector<InterfaceLine> parseInterfaceTable(std::string_view text);
// The gateway of the counting default route with the lowest metric (first listed on a tie).
std::optional<std::string> parseDefaultGateway(std::string_view routePrint);
// ConvertTo-Json of Name/Status/PnPDeviceID records: "" or "null" is none, "{" one, otherwise an
// array.
Result<std::vector<netAdapterInfo>> parseNetAdapters(std::string_view json);

}  // namespace zelk::platform
