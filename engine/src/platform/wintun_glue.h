#pragma once
// The engine's TUN platform layer over Wintun: one process-wide stored adapter and session
// (WINTUN_SESSION) that the engine's start fills and the Wintun exports drive too, packet sends
// and receives, and the text of the last failed initialisation for the Wintun exports.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/src/error.h"
#include "engine/windows_bindings/src/wintun_wrapper.h"

namespace zelk::engine {

// The record kept in WINTUN_SESSION. Address and netmask are filled in once the adapter is
// configured, under the slot's write lock.
struct WintunState {
    std::string adapter_name;
    std::string ip_address;
    std::string netmask;
    std::shared_ptr<wintun::WintunSession> session;
    std::shared_ptr<wintun::WintunAdapter> adapter;

    ~WintunState();  // the session ends before the adapter closes
};

// The ring the engine asks Wintun for.
inline constexpr uint32_t kRingCapacity = 0x200000;

// Loads Wintun, creates (or else opens) the adapter, starts its session and stores them,
// replacing any record stored before; gives the new record.
boost::asio::awaitable<VpnResult<std::shared_ptr<WintunState>>> create_wintun_adapter(std::string name);

// The stored record, or null.
boost::asio::awaitable<std::shared_ptr<WintunState>> stored_wintun_state();
// Writes the configured address into the stored record.
boost::asio::awaitable<void> set_stored_address(const std::string& address, const std::string& netmask);

// One IP packet through the stored session; NotInitialized when none is stored.
boost::asio::awaitable<VpnResult<void>> wintun_send_packet(std::span<const uint8_t> packet);
boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> wintun_receive_packet();

// The same through a session the caller holds. Neither call waits: Wintun copies into and
// out of its rings. An empty ring gives NoDataAvailable; any other receive failure means the
// session is over and gives IoError. send_through prints a send that Wintun refuses on standard
// error; send_quietly leaves the report to its caller (the TUN path counts such drops).
VpnResult<void> send_through(const wintun::WintunSession& session, std::span<const uint8_t> packet);
VpnResult<void> send_quietly(const wintun::WintunSession& session, std::span<const uint8_t> packet);
VpnResult<std::vector<uint8_t>> receive_through(const wintun::WintunSession& session);
// The same, appending the packet to out: its length.
VpnResult<size_t> receive_into(const wintun::WintunSession& session, std::vector<uint8_t>& out);

// Empties the stored session; always succeeds.
boost::asio::awaitable<void> wintun_stop_session();
// Empties it only when it still holds this record (a later initialisation may have replaced it).
boost::asio::awaitable<void> wintun_stop_session_of(std::shared_ptr<WintunState> state);

void set_last_wintun_error(std::string text);
void clear_last_wintun_error();
std::optional<std::string> last_wintun_error();

}  // namespace zelk::engine
