#pragma once
// The engine's configuration records, their JSON form and their checks. Reading never
// validates: validate() runs where a caller asks for it (share links, the TUN settings at start).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "engine/src/error.h"
#include "engine/src/router/rules.h"
#include "engine/src/support/uuid.h"

namespace zelk::engine {

// "none".
inline std::string default_encryption() { return "none"; }

struct VlessConfig {
    std::string address;  // exactly as supplied
    uint16_t port = 0;
    Uuid uuid{};
    std::optional<std::string> flow;
    std::string encryption = default_encryption();

    VpnResult<void> validate() const;
};

struct RealityConfig {
    std::string public_key;
    std::string short_id;
    std::string server_name;
    std::string fingerprint = "chrome";
    std::optional<std::string> spider_x;

    VpnResult<void> validate() const;
};

struct TunConfig {
    std::string name = "zelk0";
    std::string address;
    std::string netmask;
    std::optional<std::string> gateway;
    std::optional<uint64_t> mtu;
    std::vector<std::string> dns;

    // The settings a share link gets: zelk0, 10.0.0.2/255.255.255.0, gateway 10.0.0.1,
    // MTU 1500, DNS 8.8.8.8 and 8.8.4.4.
    static TunConfig default_settings();

    VpnResult<void> validate() const;
};

struct VpnConfig {
    VlessConfig vless;
    std::optional<RealityConfig> reality;
    TunConfig tun;
    std::vector<RoutingRule> routing_rules;
    uint8_t log_level = 2;

    // Each record's checks in turn, then every rule's matcher, then the log level.
    VpnResult<void> validate() const;
};

// Reads one configuration. The error's message ends with the position of the fault
// (" at line L column C").
Result<VpnConfig> vpn_config_from_json(std::string_view text);

// Writes the configuration as JSON indented by two spaces, members in declaration order, absent
// optional members left out. Fails only with JsonError "Failed to serialize VPN config: ...".
VpnResult<std::string> vpn_config_to_json(const VpnConfig& config);

}  // namespace zelk::engine
