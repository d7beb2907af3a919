#pragma once
// The fields of a share link as the configuration screen's manual entry collects them, in the
// engine configuration's record shapes.

#include <optional>

#include <QString>
#include <QStringList>

#include "common/json/json.h"

namespace zelk::app {

struct VlessConfig {
    QString address;
    int port = 0;
    QString uuid;
    std::optional<QString> flow;
    QString encryption;

    // "address", "port", "uuid", "flow" (only when set), "encryption".
    json::Json toMap() const;
};

struct RealityConfig {
    QString publicKey;
    QString shortId;
    QString serverName;
    QString fingerprint;
    std::optional<QString> spiderX;

    // "public_key", "short_id", "server_name", "fingerprint", "spider_x" (only when set).
    json::Json toMap() const;
};

struct TunConfig {
    QString name;
    QString address;
    QString netmask;
    QString gateway;
    int mtu = 0;
    QStringList dnsServers;

    // "name", "address", "netmask", "gateway", "mtu", "dns".
    json::Json toMap() const;
};

struct VpnConfig {
    VlessConfig vless;
    std::optional<RealityConfig> reality;  // none: the link has no REALITY security
    TunConfig tun;
    QStringList routingRules;
    int logLevel = 0;

    // Compact JSON: "vless", "reality" (only when set), "tun", "routing_rules", "log_level".
    QString toJson() const;
};

}  // namespace zelk::app
