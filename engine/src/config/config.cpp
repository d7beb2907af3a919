#include "engine/src/config/config.h"

#include "common/base/strings.h"

namespace zelk::engine {
namespace {

VpnError invalid_config(std::string text) { return VpnError(ErrorKind::InvalidConfig, std::move(text)); }

constexpr uint64_t kMinMtu = 576;
constexpr uint64_t kMaxMtu = 9000;
constexpr const char* kFingerprints[] = {"chrome", "firefox", "safari", "edge", "random"};

}  // namespace

VpnResult<void> VlessConfig::validate() const {
    if (address.empty()) return invalid_config("VLESS address cannot be empty");
    if (port == 0) return invalid_config("VLESS port cannot be 0");
    return validate_uuid(uuid);
}

VpnResult<void> RealityConfig::validate() const {
    if (public_key.empty()) return invalid_config("REALITY public key cannot be empty");
    if (server_name.empty()) return invalid_config("REALITY server name cannot be empty");
    const std::string lower = toLowerAscii(fingerprint);
    std::string names;
    for (const char* name : kFingerprints) {
        if (lower == name) return {};
        if (!names.empty()) names += ", ";
        names += name;
    }
    return invalid_config("Invalid fingerprint: " + fingerprint + " (must be one of: " + names + ")");
}

TunConfig TunConfig::default_settings() {
    TunConfig tun;
    tun.name = "zelk0";
    tun.address = "10.0.0.2";
    tun.netmask = "255.255.255.0";
    tun.gateway = "10.0.0.1";
    tun.mtu = 1500;
    tun.dns = {"8.8.8.8", "8.8.4.4"};
    return tun;
}

VpnResult<void> TunConfig::validate() const {
    if (name.empty()) return invalid_config("TUN name cannot be empty");
    if (address.empty()) return invalid_config("TUN address cannot be empty");
    if (!parse_ip_address(address)) return invalid_config("Invalid TUN address: " + address);
    if (netmask.empty()) return invalid_config("TUN netmask cannot be empty");
    if (mtu && *mtu < kMinMtu) {
        return invalid_config("MTU " + std::to_string(*mtu) + " is too small (minimum: " + std::to_string(kMinMtu) + ")");
    }
    if (mtu && *mtu > kMaxMtu) {
        return invalid_config("MTU " + std::to_string(*mtu) + " is too large (maximum: " + std::to_string(kMaxMtu) + ")");
    }
    for (const std::string& server : dns) {
        if (!parse_ip_address(server)) return invalid_config("Invalid DNS server address: " + server);
    }
    return {};
}

VpnResult<void> VpnConfig::validate() const {
    if (auto v = vless.validate(); !v) return v;
    if (reality) {
        if (auto v = reality->validate(); !v) return v;
    }
    if (auto v = tun.validate(); !v) return v;
    for (const RoutingRule& rule : routing_rules) {
        if (auto v = rule.matcher.validate(); !v) return v;
    }
    if (log_level > 4) return invalid_config("Invalid log level: " + std::to_string(log_level) + " (must be 0-4)");
    return {};
}

}  // namespace zelk::engine
