#pragma once
// The engine's connection to the VPN server as the start, the stop and the packet loops use
// it: the VLESS client in every build that has the crypto layer. The MinGW build of this
// machine has no libcrypto, so its DLL is built with a link that refuses to be created.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/logger/logger.h"

namespace zelk::engine {

class ServerLink {
public:
    virtual ~ServerLink() = default;
    virtual boost::asio::awaitable<VpnResult<void>> connect() = 0;
    virtual boost::asio::awaitable<VpnResult<void>> send(std::span<const uint8_t> packet) = 0;
    virtual boost::asio::awaitable<VpnResult<std::vector<uint8_t>>> receive() = 0;
    // A burst of packets, each sent as by send, in order until one fails: how many were taken,
    // and the error of the one that was not.
    struct BatchSent {
        size_t taken = 0;
        std::optional<VpnError> error;
    };
    virtual boost::asio::awaitable<BatchSent> send_batch(std::span<const std::span<const uint8_t>> packets) = 0;
    // Every whole packet the next read completes, at least one; views valid until the next
    // receive.
    virtual boost::asio::awaitable<VpnResult<std::span<const std::span<const uint8_t>>>> receive_batch() = 0;
    // Never fails; ends a pending receive.
    virtual boost::asio::awaitable<void> disconnect() = 0;
    // The server's stream has ended or broken: no receive brings anything any more.
    virtual bool connection_over() const = 0;
    // Where the link's socket work runs; the packet loops run there too.
    virtual boost::asio::any_io_executor executor() const = 0;
};

// VlessClient.create with copies of the settings.
VpnResult<std::shared_ptr<ServerLink>> make_server_link(boost::asio::any_io_executor executor, const VlessConfig& vless,
                                                        const std::optional<RealityConfig>& reality,
                                                        std::shared_ptr<Logger> logger);

}  // namespace zelk::engine
