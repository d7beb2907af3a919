#pragma once
// What the app knows about the network's protection (the core's three settings and two firewall
// rules looked up through PowerShell), and the clean-up that undoes firewall and DNS changes
// left on the machine.

#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "app/models/network_protection_status.h"
#include "app/services/core_api_service.h"
#include "app/services/platform.h"
#include "app/services/process_runner.h"

namespace zelk::app {

class NetworkProtectionService {
public:
    explicit NetworkProtectionService(CoreApiService& core, ProgramCommand powerShell = platform::powerShell());

    // Write one setting of the core; every failure of the client reaches the caller.
    QCoro::Task<bool> applyKillSwitch(bool enabled);
    QCoro::Task<bool> applyDnsProtection(bool enabled);
    QCoro::Task<bool> applyDnsServers(QStringList servers);

    // The core's settings (defaults when it cannot be read) and the two rule probes. Throws when
    // PowerShell cannot be started or a setting has the wrong kind.
    QCoro::Task<NetworkProtectionStatus> fetchStatus();
    // Runs the clean-up script; true when PowerShell exits with 0. Throws when PowerShell cannot
    // be started.
    QCoro::Task<bool> restoreConnectivity();

    // The clean-up script, as sent.
    static QString cleanupScript();
    // The script that prints "1" or "0" for a firewall rule's display name.
    static QString firewallRuleProbeScript(const QString& displayName);

private:
    QCoro::Task<std::optional<bool>> _hasFirewallRule(QString displayName);
    QCoro::Task<ProcessOutput> _runPowerShell(QString script);

    CoreApiService& _core;
    ProgramCommand _powerShell;
};

}  // namespace zelk::app
