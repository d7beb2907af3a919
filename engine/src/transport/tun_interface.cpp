#include "engine/src/transport/tun_interface.h"

#include "engine/src/platform/wintun_glue.h"

namespace zelk::engine {

namespace asio = boost::asio;

std::shared_ptr<TunInterface> TunInterface::create(TunConfig settings, std::shared_ptr<Logger> logger) {
    logger->info("Creating TUN interface: " + settings.name);
    return std::make_shared<TunInterface>(std::move(settings), std::move(logger));
}

TunInterface::TunInterface(TunConfig settings, std::shared_ptr<Logger> logger)
    : settings_(std::move(settings)), logger_(std::move(logger)) {}

asio::awaitable<bool> TunInterface::is_open() {
    auto guard = co_await open_->lock.lock_shared();
    co_return open_->value;
}

asio::awaitable<VpnResult<void>> TunInterface::open() {
    auto guard = co_await open_->lock.lock();
    logger_->info("Opening TUN interface");
    logger_->info("Creating Windows Wintun adapter");
    auto created = co_await create_wintun_adapter(settings_.name);
    if (!created) co_return created;
    // Giving the adapter its address comes with the Wintun binding; until then no adapter can
    // have been created above.
    co_return VpnError(ErrorKind::NotImplemented, "TUN adapter configuration");
}

asio::awaitable<void> TunInterface::close() {
    auto guard = co_await open_->lock.lock();
    logger_->info("Closing TUN interface");
    logger_->debug("Closing platform TUN handle");
    logger_->debug("Closing Wintun session");
    co_await wintun_stop_session();
    open_->value = false;
    logger_->info("TUN interface closed");
}

asio::awaitable<VpnResult<std::vector<uint8_t>>> TunInterface::read_packet() {
    const bool open = co_await is_open();
    if (!open) co_return VpnError(ErrorKind::NotRunning);
    co_return co_await wintun_receive_packet();
}

asio::awaitable<VpnResult<void>> TunInterface::write_packet(std::span<const uint8_t> packet) {
    const bool open = co_await is_open();
    if (!open) co_return VpnError(ErrorKind::NotRunning);
    if (packet.empty()) co_return VpnError(ErrorKind::InvalidPacket, "Empty packet");
    const uint64_t limit = settings_.mtu.value_or(1500);
    if (packet.size() > limit) {
        co_return VpnError(ErrorKind::InvalidPacket, "Packet size " + std::to_string(packet.size()) +
                                                         " exceeds MTU " + std::to_string(limit));
    }
    co_return co_await wintun_send_packet(packet);
}

}  // namespace zelk::engine
