#pragma once
// The engine's TUN platform layer over Wintun: one process-wide stored session that the
// engine's start fills and its stop empties, packet sends and receives through it, and the
// text of the last failed initialisation for the Wintun exports.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/error.h"

namespace zelk::engine {

// Loads Wintun, creates or opens the adapter, starts its session and stores them.
boost::asio::awaitable<VpnResult<void>> create_wintun_adapter(std::string name);

// One IP packet through the stored session; NotInitialized when none is stored.
boost::asio::awaitable<VpnResult<void>> wintun_send_packet(std::span<const uint8_t> packet);
boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> wintun_receive_packet();

// Empties the stored session; always succeeds.
boost::asio::awaitable<void> wintun_stop_session();

void set_last_wintun_error(std::string text);
void clear_last_wintun_error();
std::optional<std::string> last_wintun_error();

}  // namespace zelk::engine
