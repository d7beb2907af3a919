#pragma once
// What the core's network journal says it did to the machine's DNS, for the app's automatic
// clean-up (at start and by the network watchdog): that clean-up resets only what the core
// recorded it set, never an adapter because its servers look like the product's (the tunnel DNS
// setting, which any local process may change through the core's API, would then pick which
// adapters the elevated app resets).
//
// The journal is the core's network-journal.json in the machine folder (common/fs/
// machine_folder.h), written by the core alone; the app reads only its "dns" member, in the
// form the core writes it: {"dns": {"adapters": [{"alias": ...}, ...], "tunnelServers": [...],
// "dohAdded": [...]}}, member names matched without regard to case as the core reads them.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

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

// network-journal.json in the machine folder; nothing when that folder cannot be named.
std::optional<std::filesystem::path> networkJournalPath();

// The DNS changes the journal at path names; nothing when there is no journal, or when it cannot
// be trusted to be the core's (a link, a junction, not a regular file, too large) or read.
JournalDns readJournalDns(const std::filesystem::path& path);

}  // namespace zelk::app
