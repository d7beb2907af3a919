// The server link of every build with the crypto layer: the VLESS client.

#include "engine/src/lib/server_link.h"
#include "engine/src/vless/console_observer.h"
#include "engine/src/vless/vless_client.h"

namespace zelk::engine {
namespace {

class VlessLink final : public ServerLink {
public:
    explicit VlessLink(std::shared_ptr<vless::VlessClient> client) : client_(std::move(client)) {}

    boost::asio::awaitable<VpnResult<void>> connect() override { return client_->connect(); }
    boost::asio::awaitable<VpnResult<void>> send(std::span<const uint8_t> packet) override { return client_->send(packet); }
    boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> receive() override { return client_->receive(); }
    boost::asio::awaitable<BatchSent> send_batch(std::span<const std::span<const uint8_t>> packets) override {
        auto sent = co_await client_->send_batch(packets);
        co_return BatchSent{sent.taken, std::move(sent.error)};
    }
    boost::asio::awaitable<VpnResult<std::span<const std::span<const uint8_t>>>> receive_batch() override {
        return client_->receive_batch();
    }
    boost::asio::awaitable<void> disconnect() override { return client_->disconnect(); }
    bool connection_over() const override {
        const auto s = client_->state();
        return s != vless::ConnectionState::Connected && s != vless::ConnectionState::Transferring;
    }
    boost::asio::any_io_executor executor() const override { return client_->executor(); }

private:
    std::shared_ptr<vless::VlessClient> client_;
};

}  // namespace

VpnResult<std::shared_ptr<ServerLink>> make_server_link(boost::asio::any_io_executor executor, const VlessConfig& vless,
                                                        const std::optional<RealityConfig>& reality,
                                                        std::shared_ptr<Logger> logger) {
    // The engine traces each connect on the host process's console.
    auto client = vless::VlessClient::create(std::move(executor), vless, reality, std::move(logger),
                                             vless::console_connect_observer());
    if (!client) return std::move(client).error();
    return std::shared_ptr<ServerLink>(std::make_shared<VlessLink>(std::move(*client)));
}

}  // namespace zelk::engine
