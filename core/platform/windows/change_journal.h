#pragma once
// The change journal: every network change the core has made while connected, or is about to
// make, with the value it replaces, kept in the machine folder. A core that ends while connected
// (killed, crashed, the machine switched off) leaves it behind, and the next start undoes what
// it names before serving. Each part of the TUN platform writes its records here before the
// change they announce; the journal is written whole to a temporary file, flushed to disk and
// renamed into place, and removed once nothing is left to undo.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "core/platform/windows/bypass_routes.h"
#include "core/platform/windows/dns_protection.h"
#include "core/platform/windows/firewall_rules.h"
#include "core/platform/windows/kill_switch_block.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {

// The file's name in the machine folder.
inline constexpr std::string_view kJournalFileName = "network-journal.json";

// The TUN adapter of the connection: its name, whether the core set its address, the gateway of
// the two half-range routes through it ("" before they were added), and who the adapter is,
// recorded once the bridge's new adapter was found and before anything is done to it (empty
// before that, and in journals of versions that did not record it). Only the adapter of that
// identity is ever removed; without one, no adapter is.
struct TunRecord {
    std::string name;
    bool configured = false;
    std::string routeGateway;
    AdapterIdentity adapter;

    bool empty() const { return name.empty(); }
    bool operator==(const TunRecord&) const = default;
};

struct NetworkRecord {
    // The kill switch holds these changes: a connection that ended without the user's word.
    bool held = false;
    // A connection is up, or a connect has begun making the kill switch's block, with the kill
    // switch on: should this core end without the user's word (a crash, a power cut), the next
    // start holds the network instead of giving it back (the block stands already, or is made
    // whole then).
    bool armed = false;
    TunRecord tun;
    BypassRecord bypass;
    SystemDNSRecord dns;
    FirewallRecord firewall;
    KillSwitchRecord killSwitch;
    // Adapters whose IPv6 binding the core switched off.
    std::vector<std::string> ipv6Off;

    // Nothing is left to undo.
    bool empty() const;
    bool operator==(const NetworkRecord&) const = default;
};

// What the record names, for the log: "host routes to 198.51.100.7, DNS servers of Wi-Fi, ...".
std::string describe(const NetworkRecord& r);

std::string encodeJournal(const NetworkRecord& r);
// Fails on text that is not a journal of this form, on one whose TUN adapter name is not a name
// the core would give it, and on one whose adapter identity is not a Wintun adapter's; members are
// matched without regard to case.
Result<NetworkRecord> decodeJournal(std::string_view text);

// Where the journal's text lives.
class JournalStore {
public:
    virtual ~JournalStore() = default;
    // The text, or nothing when there is no journal.
    virtual Result<std::optional<std::string>> read() = 0;
    // Replaces the text whole, on disk before it returns.
    virtual Status write(std::string_view text) = 0;
    virtual Status remove() = 0;
};

// The journal as a file (written with the atomic write, 0600).
std::unique_ptr<JournalStore> journalFile(std::filesystem::path path);

class ChangeJournal {
public:
    // Kept in memory only: a journal of a process whose end needs no repair (tests of steps).
    ChangeJournal() = default;
    explicit ChangeJournal(std::unique_ptr<JournalStore> store);

    // What an earlier run left, taken as the journal's current record; empty when there is none.
    Result<NetworkRecord> load();
    // Applies change to the record and writes it whole before returning; once the record is
    // empty the journal is removed. Nothing is written when the record stays the same. On a
    // failed write the record in memory still takes the change.
    Status update(const std::function<void(NetworkRecord&)>& change);
    NetworkRecord current() const;

    // A journal that belongs on disk but has no protected folder to live in (why): it is kept in
    // memory, and the kill switch, whose hold must outlive a crash, cannot be armed with it.
    void setNoFolder(std::string why);
    // Why the journal is not on disk as it should be; empty when it is (or is meant to live in
    // memory).
    std::string noFolder() const;

private:
    mutable std::mutex mu_;
    std::unique_ptr<JournalStore> store_;
    std::string noFolder_;
    NetworkRecord record_;
    // The text the store holds ("" for no journal), so an unchanged record is not written again.
    std::optional<std::string> stored_;
};

}  // namespace zelk::platform
