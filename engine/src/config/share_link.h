#pragma once
// Share links beginning with "vless://", read into a validated configuration and written from
// the VLESS and REALITY settings of one.

#include <optional>
#include <string>
#include <string_view>

#include "engine/src/config/config.h"
#include "engine/src/error.h"

namespace zelk::engine {

// The configuration of a link: its VLESS and REALITY settings, the default TUN settings, no
// rules, log level 2, validated. ConfigParseError for the link's own faults, InvalidConfig for
// a bad user id and for validation failures. The link's name is read and dropped.
VpnResult<VpnConfig> parse_vless_url(std::string_view url);

// The link of a configuration's VLESS and REALITY settings, with the name (when given, even
// empty) as the fragment. Does not validate.
std::string to_vless_url(const VpnConfig& config, const std::optional<std::string>& name);

}  // namespace zelk::engine
