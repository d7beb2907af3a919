#pragma once
// DNS while connected: the TUN adapter's own servers (netsh), the other adapters' servers (the
// DNS client cmdlets) and DNS-over-HTTPS registrations for the tunnel's servers. SystemDNS
// records each change the moment it is made, so its restore puts back exactly what changed.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

// The DNS-over-HTTPS template of a public resolver that Windows itself knows by address
// (Cloudflare, Google, Quad9), or nothing for any other address. A registration's template must
// name the server it is for: Windows checks the server's certificate against the template's
// host, and with fallback to plain DNS off, a wrong template leaves that server unusable. So the
// core registers only servers whose template it knows.
std::optional<std::string_view> dohTemplateFor(std::string_view address);

// One adapter of Get-DnsClientServerAddress's JSON.
struct dnsAdapterInfo {
    std::string InterfaceAlias;
    std::vector<std::string> ServerAddresses;
};

// One DNS-over-HTTPS registration as Get-DnsClientDohServerAddress shows it.
struct dohBackup {
    std::string DohTemplate;
    bool AllowFallbackToUdp = false;
    bool AutoUpgrade = false;
    bool operator==(const dohBackup&) const = default;
};

// netsh interface ip set dns <name> static <first server>, then netsh interface ip add dns
// <name> <server> for each further one. Nothing for an empty list; stops at the first failure.
Status setInterfaceDNS(proc::CommandRunner& r, std::string_view name, const std::vector<std::string>& servers);
// Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne '<exclude>' } |
//   Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json
// In the order Windows lists them; a later record of the same alias replaces the earlier one.
Result<std::vector<dnsAdapterInfo>> listDNSAdapters(proc::CommandRunner& r, std::string_view exclude);
// The adapters whose IPv4 DNS servers are set by hand: their TCP/IP interface key has a
// NameServer value; for the others the servers come from DHCP.
Result<std::vector<std::string>> staticDNSAdapters(proc::CommandRunner& r);
// Set-DnsClientServerAddress -InterfaceAlias '<alias>' -ServerAddresses @(...); nothing for an empty list.
Status setDNSClientServers(proc::CommandRunner& r, std::string_view alias, const std::vector<std::string>& servers);
// Set-DnsClientServerAddress -InterfaceAlias '<alias>' -ResetServerAddresses: back to DHCP's servers.
Status resetDNSClientServers(proc::CommandRunner& r, std::string_view alias);
// The registration of one server address, or nothing when it has none.
Result<std::optional<dohBackup>> getDoHServer(proc::CommandRunner& r, std::string_view address);
// Add-DnsClientDohServerAddress -ServerAddress '<a>' -DohTemplate '<t>' -AllowFallbackToUdp $false -AutoUpgrade $true
Status addDoHServer(proc::CommandRunner& r, std::string_view address, std::string_view tpl);
// Set-DnsClientDohServerAddress -ServerAddress '<a>' -DohTemplate '<t>' -AllowFallbackToUdp $<b> -AutoUpgrade $<b>
Status setDoHServer(proc::CommandRunner& r, std::string_view address, const dohBackup& value);
// Remove-DnsClientDohServerAddress -ServerAddress '<a>' -Confirm:$false -ErrorAction SilentlyContinue
Status removeDoHServer(proc::CommandRunner& r, std::string_view address);

// True when an entry, trimmed, is an IP address literal that is not a loopback address.
bool shouldApplyDoH(const std::vector<std::string>& servers);
// "true" or "false", to follow a $ in a script.
std::string boolToPS(bool value);

// ConvertTo-Json of InterfaceAlias/ServerAddresses records: "" or "null" is none, "{" one,
// otherwise an array.
Result<std::vector<dnsAdapterInfo>> parseDNSAdapters(std::string_view json);
// The compressed JSON of one registration; "" or "null" is none.
Result<std::optional<dohBackup>> parseDoHServer(std::string_view json);

// One adapter switched to the tunnel's servers, with what it had: servers set by hand (isStatic)
// or those DHCP gave it.
struct DnsAdapterBackup {
    std::string alias;
    std::vector<std::string> servers;
    bool isStatic = false;
    bool operator==(const DnsAdapterBackup&) const = default;
};

// What SystemDNS may have changed: adapters in the order they were switched, registrations the
// core added, and those it overwrote as they were before.
struct SystemDNSRecord {
    std::vector<DnsAdapterBackup> adapters;
    std::vector<std::string> dohAdded;
    std::map<std::string, dohBackup> dohReplaced;
    // The servers the adapters were switched to.
    std::vector<std::string> tunnelServers;

    bool empty() const { return adapters.empty() && dohAdded.empty() && dohReplaced.empty(); }
    bool operator==(const SystemDNSRecord&) const = default;
};

// The other adapters' DNS servers and the DNS-over-HTTPS registrations, changed for the tunnel
// and put back afterwards. Every change is recorded before it is made, and the record handed to
// persist, so a process that ends half-way leaves a record that names everything it changed.
// Not thread-safe: the caller holds the protection lock.
class SystemDNS {
public:
    // Writes the record where it outlives the process; a failure stops the change it announces.
    using Persist = std::function<Status()>;

    explicit SystemDNS(proc::CommandRunner& r) : r_(r) {}

    void setPersist(Persist persist) { persist_ = std::move(persist); }
    SystemDNSRecord record() const { return {dnsBackup_, dohServers_, dohBackup_, tunnelServers_}; }
    // Takes over what an earlier run recorded, so the next restore puts it back: only on adapters
    // that still have the servers the record says the core set (one changed since, by the user or
    // anything else, is left as it is, and a record that names no such servers changes nothing).
    void adopt(const SystemDNSRecord& r);

    // Points every IPv4 adapter but the TUN adapter at the tunnel's servers, each one's earlier
    // servers saved first; with doh and a server that is not loopback, registers DNS-over-HTTPS
    // for the servers. Stops at the first failure; what was changed until then stays recorded.
    Status applySystemDNS(std::string_view tunName, const std::vector<std::string>& servers, bool doh);
    // Puts back every recorded change, going on past failures; a change whose undo failed stays
    // recorded for the next restore. Returns the first failure.
    Status restoreSystemDNS();

    bool dnsApplied() const { return !dnsBackup_.empty(); }
    bool dohApplied() const { return !dohServers_.empty() || !dohBackup_.empty(); }

private:
    Status dropChangedSince();
    Status applyDoHServers(const std::vector<std::string>& servers);
    void removeDoHServers();
    bool removedDoHServer(const std::string& address);
    bool isRecorded(std::string_view alias) const;
    Status persist();

    proc::CommandRunner& r_;
    Persist persist_;
    // Adapters switched to the tunnel's servers, with what they had, in the order they were switched.
    std::vector<DnsAdapterBackup> dnsBackup_;
    // Registrations the core added, and those it overwrote as they were before.
    std::vector<std::string> dohServers_;
    std::map<std::string, dohBackup> dohBackup_;
    std::vector<std::string> tunnelServers_;
    // The adapters' record came from an earlier run: the restore checks each adapter first.
    bool adopted_ = false;
};

}  // namespace zelk::platform
