#pragma once
// The VLESS user id: 16 bytes everywhere in the engine, text only in the configuration JSON and
// in share links. parse_uuid is the one reader of that text and validate_uuid the one check of
// the bytes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/error.h"

namespace zelk::engine {

using Uuid = std::array<uint8_t, 16>;

// Trims Unicode white space, drops every "-", then needs 32 hex digits (either case) and an id
// that validate_uuid accepts. Failures are InvalidConfig.
VpnResult<Uuid> parse_uuid(std::string_view text);

// Refuses the all-zero and the all-0xFF id (InvalidConfig).
VpnResult<void> validate_uuid(const Uuid& id);

// The written form: 32 lower-case hex digits in the groups 8-4-4-4-12 joined by "-".
std::string uuid_to_string(const Uuid& id);

}  // namespace zelk::engine
