#pragma once
// The VLESS request header, the connection states' names and the diagnostic hex dump.

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/src/support/uuid.h"

namespace zelk::engine::vless {

using Bytes = std::vector<uint8_t>;

enum class ConnectionState : uint8_t {
    Initial = 0,
    Handshaking = 1,
    WaitingResponse = 2,
    Connected = 3,
    Transferring = 4,
    Closing = 5,
    Closed = 6,
    Error = 7,
};
const char* connection_state_name(ConnectionState state);

struct VlessAddress {
    std::variant<std::array<uint8_t, 4>, std::string, std::array<uint8_t, 16>> value;  // IPv4, domain, IPv6
};

struct VlessRequest {
    Uuid user_id{};
    Bytes addons;
    uint8_t command = 1;  // TCP
    uint16_t port = 0;
    VlessAddress destination;
};

// Version 0, user id, addons, command, port, address.
Bytes build_request_header(const VlessRequest& request);
// The address type byte (1 IPv4, 2 domain, 3 IPv6) and the value bytes.
Bytes encode_address(const VlessAddress& address);

// Lines of "    0000: 00 01 .. |..|" for the first max bytes, then "    ... (n more bytes)".
std::string hex_dump_text(const Bytes& data, size_t max);

}  // namespace zelk::engine::vless
