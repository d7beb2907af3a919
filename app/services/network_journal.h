#pragma once
// What the core's network journal says it did to the machine, for the app's clean-ups.
//  - The DNS changes, for the automatic clean-up (at start and by the network watchdog): that
//    clean-up resets only what the core recorded it set, never an adapter because its servers
//    look like the product's (the tunnel DNS setting, which any local process may change through
//    the core's API, would then pick which adapters the elevated app resets).
//  - The firewall profiles as the kill switch's block found them, for the user's "restore
//    connectivity": when the core cannot put them back, the app does, and only then (a profile
//    that blocks by default without such a record is the user's own).
//
// The journal is the core's network-journal.json in the machine folder (common/fs/
// machine_folder.h), written by the core alone; the app reads only its "dns" and "killSwitch"
// members, in the form the core writes them: {"dns": {"adapters": [{"alias": ...}, ...],
// "tunnelServers": [...], "dohAdded": [...]}, "killSwitch": {"profiles": [{"name": ...,
// "enabled": ..., "defaultOutboundAction": ...}, ...]}}, member names matched without regard to
// case as the core reads them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <QList>
#include <QString>
#include <QStringList>

namespace zelk::app {

inline constexpr char kNetworkJournalFileName[] = "network-journal.json";
// A journal names a few adapters and servers; anything this large is not one.
inline constexpr size_t kNetworkJournalCap = 1 << 20;

struct JournalDns {
    QStringList adapters;  // the aliases whose IPv4 DNS servers the core switched
    QStringList servers;   // the servers it switched them to
    QStringList dohAdded;  // the DNS-over-HTTPS registrations it added

    bool operator==(const JournalDns&) const = default;
};

// The DNS changes a journal's text names; nothing for text that is not a journal of the core's
// form (not JSON, no "dns" object, a member of another type), and an adapter record without an
// alias is skipped.
JournalDns parseJournalDns(std::string_view text);

// A firewall profile as it was before the kill switch's block changed it, in the words of
// Get-NetFirewallProfile and Set-NetFirewallProfile.
struct JournalFirewallProfile {
    QString name;                   // Domain, Private or Public
    QString enabled;                // True, False or NotConfigured
    QString defaultOutboundAction;  // Allow, Block or NotConfigured

    bool operator==(const JournalFirewallProfile&) const = default;
};

// The firewall profiles a journal's text names. The values go into a PowerShell command line, so
// only the cmdlets' own words are taken, as the core takes them: nothing at all when any record
// holds another word or the journal is not of the core's form.
QList<JournalFirewallProfile> parseJournalFirewallProfiles(std::string_view text);

// network-journal.json in the machine folder; nothing when that folder cannot be named.
std::optional<std::filesystem::path> networkJournalPath();

// The DNS changes the journal at path names; nothing when there is no journal, or when it cannot
// be trusted to be the core's (a link, a junction, not a regular file, too large) or read.
JournalDns readJournalDns(const std::filesystem::path& path);
// The firewall profiles the journal at path names, read the same way.
QList<JournalFirewallProfile> readJournalFirewallProfiles(const std::filesystem::path& path);

}  // namespace zelk::app
