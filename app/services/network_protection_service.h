#pragma once
// What the app knows about the network's protection (the core's three settings and two firewall
// rules looked up through PowerShell), and the clean-up that undoes firewall and DNS changes
// left on the machine.

#include <filesystem>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/models/network_protection_status.h"
#include "app/services/core_api_service.h"
#include "app/services/network_journal.h"
#include "app/services/platform.h"
#include "app/services/process_runner.h"

namespace zelk::app {

class NetworkProtectionService {
public:
    // journalPath: the core's network journal; empty: networkJournalPath().
    explicit NetworkProtectionService(CoreApiService& core, ProgramCommand powerShell = platform::powerShell(),
                                      std::filesystem::path journalPath = {});

    // Write one setting of the core; every failure of the client reaches the caller.
    QCoro::Task<bool> applyKillSwitch(bool enabled);
    QCoro::Task<bool> applyDnsProtection(bool enabled);
    QCoro::Task<bool> applyDnsServers(QStringList servers);

    // The core's settings (defaults when it cannot be read) and the two rule probes. Throws when
    // PowerShell cannot be started or a setting has the wrong kind.
    QCoro::Task<NetworkProtectionStatus> fetchStatus();
    // The user's "restore connectivity": unless the core says it holds nothing, it is asked to
    // disconnect first (it takes its connection, hold and kill switch block down exactly and keeps
    // its journal true); then the clean-up script runs, and puts back the firewall profiles the
    // journal still names (the core could not). True when PowerShell exits with 0. Throws when
    // PowerShell cannot be started.
    QCoro::Task<bool> restoreConnectivity();

    // The automatic clean-up (at start and by the network watchdog): only what the product left.
    // The product's firewall rules by their exact names (a user's rule whose name merely begins as
    // the product's stays), never the kill switch's (the core's alone: journaled, and a connect may
    // make them while this runs); the IPv4 DNS servers of the adapters the core's
    // journal says it switched, while they still have the servers it switched them to; the
    // DNS-over-HTTPS registrations the journal says it added, while they are as the core makes
    // them (automatic upgrade on, no fallback); then the resolver cache is flushed. Nothing else:
    // no journal, no DNS change. True when every PowerShell run exits with 0.
    QCoro::Task<bool> tidyAfterProduct(JournalDns journal);

    // What tidyAfterProduct changes, from the JSON of the two listings.
    struct Leftovers {
        QStringList adapters;    // their DNS servers go back to automatic
        QStringList dohServers;  // their registrations go
    };
    static Leftovers findLeftovers(const QString& dnsListing, const QString& dohListing, const JournalDns& journal);
    // The script that removes them (with the product's rules, and the cache flush); names are
    // quoted for PowerShell, and one that cannot be quoted is left out.
    static QString tidyScript(const Leftovers& leftovers);

    // The clean-up script, as sent: first each profile set back as given, then every rule whose
    // name begins as the product's goes (the user's full reset: a user's rule of such a name too), DNS-over-HTTPS registrations and IPv4 DNS servers are reset, and the
    // resolver cache flushed.
    static QString cleanupScript(const QList<JournalFirewallProfile>& profiles = {});
    // The script that prints "1" or "0" for a firewall rule's display name.
    static QString firewallRuleProbeScript(const QString& displayName);

private:
    QCoro::Task<std::optional<bool>> _hasFirewallRule(QString displayName);
    QCoro::Task<ProcessOutput> _runPowerShell(QString script);

    CoreApiService& _core;
    ProgramCommand _powerShell;
    std::filesystem::path _journalPath;
};

}  // namespace zelk::app
