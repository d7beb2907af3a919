#include "engine/src/platform/wintun_glue.h"

#include <mutex>

#include "engine/src/lib/console.h"

namespace zelk::engine {
namespace {

struct ErrorSlot {
    std::mutex lock;
    std::optional<std::string> text;
};

ErrorSlot& last_error_slot() {
    static ErrorSlot slot;
    return slot;
}

}  // namespace

boost::asio::awaitable<VpnResult<void>> create_wintun_adapter(std::string name) {
    if (name.empty()) co_return VpnError(ErrorKind::InvalidParameter, "Adapter name is empty");
    // No Wintun binding is loaded into this build, so no adapter can be created: the failure
    // is the one a missing wintun.dll gives.
    print_err("Failed to initialize Wintun library: LibraryNotLoaded");
    co_return VpnError(ErrorKind::WindowsWintunError,
                       "Failed to load wintun.dll. Make sure wintun.dll is in the same directory as the executable. "
                       "Error: Wintun library not loaded");
}

// No session is ever stored in this build (see create_wintun_adapter), so sends and receives
// find none and the stop has nothing to close.
boost::asio::awaitable<VpnResult<void>> wintun_send_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) co_return VpnError(ErrorKind::InvalidPacket, "Empty packet");
    co_return VpnError(ErrorKind::NotInitialized);
}

boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> wintun_receive_packet() {
    co_return VpnError(ErrorKind::NotInitialized);
}

boost::asio::awaitable<void> wintun_stop_session() {
    print_out("No Wintun session to close");
    co_return;
}

void set_last_wintun_error(std::string text) {
    std::lock_guard lock(last_error_slot().lock);
    last_error_slot().text = std::move(text);
}

void clear_last_wintun_error() {
    std::lock_guard lock(last_error_slot().lock);
    last_error_slot().text.reset();
}

std::optional<std::string> last_wintun_error() {
    std::lock_guard lock(last_error_slot().lock);
    return last_error_slot().text;
}

}  // namespace zelk::engine
