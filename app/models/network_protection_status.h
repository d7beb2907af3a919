#pragma once
// What the app knows about the network's protection: the core's three protection settings and
// two firewall rules looked up in Windows (null when the lookup could not tell).

#include <optional>

#include <QStringList>

namespace zelk::app {

struct NetworkProtectionStatus {
    bool killSwitchEnabled = false;
    bool dnsProtectionEnabled = true;
    QStringList tunDnsServers;
    std::optional<bool> ipv6Blocked;
    std::optional<bool> quicBlocked;

    bool operator==(const NetworkProtectionStatus&) const = default;
};

}  // namespace zelk::app
