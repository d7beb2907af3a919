#include "app/models/vpn_config.h"

namespace zelk::app {
namespace {

json::Json texts(const QStringList& list) {
    json::Json out = json::Json::array();
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

}  // namespace

json::Json VlessConfig::toMap() const {
    json::Json map = json::Json::object();
    map["address"] = address.toStdString();
    map["port"] = port;
    map["uuid"] = uuid.toStdString();
    if (flow) map["flow"] = flow->toStdString();
    map["encryption"] = encryption.toStdString();
    return map;
}

json::Json RealityConfig::toMap() const {
    json::Json map = json::Json::object();
    map["public_key"] = publicKey.toStdString();
    map["short_id"] = shortId.toStdString();
    map["server_name"] = serverName.toStdString();
    map["fingerprint"] = fingerprint.toStdString();
    if (spiderX) map["spider_x"] = spiderX->toStdString();
    return map;
}

json::Json TunConfig::toMap() const {
    json::Json map = json::Json::object();
    map["name"] = name.toStdString();
    map["address"] = address.toStdString();
    map["netmask"] = netmask.toStdString();
    map["gateway"] = gateway.toStdString();
    map["mtu"] = mtu;
    map["dns"] = texts(dnsServers);
    return map;
}

QString VpnConfig::toJson() const {
    json::Json map = json::Json::object();
    map["vless"] = vless.toMap();
    if (reality) map["reality"] = reality->toMap();
    map["tun"] = tun.toMap();
    map["routing_rules"] = texts(routingRules);
    map["log_level"] = logLevel;
    return QString::fromStdString(map.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace zelk::app
