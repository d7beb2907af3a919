#include "engine/src/platform/wintun_glue.h"

#include <cstdio>
#include <mutex>

#include "engine/src/support/async_lock.h"
#include "engine/src/support/console.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;
using wintun::WintunAdapter;
using wintun::WintunError;
using wintun::WintunSession;

constexpr const char* kTunnelType = "ZelkVPN";

struct ErrorSlot {
    std::mutex lock;
    std::optional<std::string> text;
};

ErrorSlot& last_error_slot() {
    static ErrorSlot slot;
    return slot;
}

// WINTUN_SESSION.
AsyncCell<std::shared_ptr<WintunState>>& session_slot() {
    static AsyncCell<std::shared_ptr<WintunState>> slot;
    return slot;
}

std::string luid_hex(uint64_t luid) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(luid));
    return buf;
}

asio::awaitable<std::shared_ptr<WintunSession>> stored_session() {
    auto guard = co_await session_slot().lock.lock_shared();
    co_return session_slot().value ? session_slot().value->session : nullptr;
}

}  // namespace

WintunState::~WintunState() {
    session.reset();
    adapter.reset();
}

asio::awaitable<VpnResult<std::shared_ptr<WintunState>>> create_wintun_adapter(std::string name) {
    if (name.empty()) co_return VpnError(ErrorKind::InvalidParameter, "Adapter name is empty");
    if (auto failed = wintun::initialize_wintun()) {
        print_err("Failed to initialize Wintun library: " + failed->debug());
        co_return VpnError(ErrorKind::WindowsWintunError,
                           "Failed to load wintun.dll. Make sure wintun.dll is in the same directory as the executable. "
                           "Error: " +
                               failed->display());
    }
    print_out("Wintun library loaded successfully");

    std::shared_ptr<WintunAdapter> adapter;
    auto created = WintunAdapter::create(name, kTunnelType, std::nullopt);
    if (auto* made = std::get_if<0>(&created)) {
        adapter = std::move(*made);
        print_out("Created new Wintun adapter: " + name);
    } else {
        print_err("Failed to create adapter (error " + std::get<1>(created).display() + "), trying to open existing...");
        auto opened = WintunAdapter::open(name);
        if (auto* error = std::get_if<1>(&opened)) {
            print_err("Failed to open adapter: " + error->debug());
            co_return VpnError(ErrorKind::WindowsWintunError,
                               "Failed to create or open Wintun adapter '" + name +
                                   "'. Make sure you're running as Administrator. Error: " + error->display());
        }
        adapter = std::move(std::get<0>(opened));
        print_out("Opened existing Wintun adapter: " + name);
    }
    print_out("Adapter LUID: 0x" + luid_hex(adapter->luid()));

    auto started = adapter->start_session(kRingCapacity);
    if (auto* error = std::get_if<1>(&started)) {
        print_err("Failed to start Wintun session: " + error->debug());
        co_return VpnError(ErrorKind::WindowsWintunError, "Failed to start Wintun session: " + error->display());
    }
    print_out("Started Wintun session with ring capacity: " + std::to_string(kRingCapacity) + " bytes");

    auto state = std::make_shared<WintunState>();
    state->adapter_name = name;
    state->session = std::move(std::get<0>(started));
    state->adapter = std::move(adapter);
    std::shared_ptr<WintunState> replaced;
    {
        auto guard = co_await session_slot().lock.lock();
        replaced = std::exchange(session_slot().value, state);
        print_out("Wintun adapter '" + name + "' initialized successfully");
    }
    co_return state;
}

asio::awaitable<std::shared_ptr<WintunState>> stored_wintun_state() {
    auto guard = co_await session_slot().lock.lock_shared();
    co_return session_slot().value;
}

asio::awaitable<void> set_stored_address(const std::string& address, const std::string& netmask) {
    auto guard = co_await session_slot().lock.lock();
    if (auto& state = session_slot().value) {
        state->ip_address = address;
        state->netmask = netmask;
    }
}

namespace {

VpnResult<void> send_packet(const WintunSession& session, std::span<const uint8_t> packet, bool print_refusal) {
    if (packet.empty()) return VpnError(ErrorKind::InvalidPacket, "Empty packet");
    if (auto failed = session.send_packet(packet)) {
        if (print_refusal) print_err("Wintun send error: " + failed->debug());
        return VpnError(ErrorKind::IoError, "Wintun send failed: " + failed->debug());
    }
    return {};
}

}  // namespace

VpnResult<void> send_through(const WintunSession& session, std::span<const uint8_t> packet) {
    return send_packet(session, packet, true);
}

VpnResult<void> send_quietly(const WintunSession& session, std::span<const uint8_t> packet) {
    return send_packet(session, packet, false);
}

namespace {

VpnError receive_error(const WintunError& error) {
    if (error.kind() == WintunError::Kind::IoError && error.text() == "No packet available") {
        return VpnError(ErrorKind::NoDataAvailable);
    }
    return VpnError(ErrorKind::IoError, "Wintun receive failed: " + error.debug());
}

}  // namespace

VpnResult<std::vector<uint8_t>> receive_through(const WintunSession& session) {
    auto got = session.receive_packet();
    if (auto* error = std::get_if<WintunError>(&got)) return receive_error(*error);
    return std::move(std::get<0>(got));
}

VpnResult<size_t> receive_into(const WintunSession& session, std::vector<uint8_t>& out) {
    auto got = session.receive_packet_into(out);
    if (auto* error = std::get_if<WintunError>(&got)) return receive_error(*error);
    return std::get<0>(got);
}

asio::awaitable<VpnResult<void>> wintun_send_packet(std::span<const uint8_t> packet) {
    if (packet.empty()) co_return VpnError(ErrorKind::InvalidPacket, "Empty packet");
    auto session = co_await stored_session();
    if (!session) co_return VpnError(ErrorKind::NotInitialized);
    co_return send_through(*session, packet);
}

asio::awaitable<VpnResult<std::vector<uint8_t>>> wintun_receive_packet() {
    auto session = co_await stored_session();
    if (!session) co_return VpnError(ErrorKind::NotInitialized);
    co_return receive_through(*session);
}

asio::awaitable<void> wintun_stop_session() {
    std::shared_ptr<WintunState> state;
    {
        auto guard = co_await session_slot().lock.lock();
        state = std::move(session_slot().value);
    }
    if (!state) {
        print_out("No Wintun session to close");
        co_return;
    }
    print_out("Closing Wintun session for adapter: " + state->adapter_name);
}

asio::awaitable<void> wintun_stop_session_of(std::shared_ptr<WintunState> state) {
    std::shared_ptr<WintunState> taken;
    {
        auto guard = co_await session_slot().lock.lock();
        if (session_slot().value == state) taken = std::move(session_slot().value);
    }
    if (taken) print_out("Closing Wintun session for adapter: " + taken->adapter_name);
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
