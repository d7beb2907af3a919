#pragma once
// VlessClient: the engine's one connection to the VPN server. It connects over TCP, runs the
// REALITY handshake when REALITY is configured, sends the VLESS request header, and then carries
// IP packets both ways. The server's response header is read and dropped on the receive side,
// and what arrives is cut into packets by their IP length.
//
// The read path and the write path are separate: a receive waiting for the server never holds
// up a send or a disconnect. Sends come one after the other, and so do receives; disconnect
// ends a pending receive. All socket work runs on the client's own strand.
//
// A send is done once the transport has taken the packet: written at once when the link is
// idle, or queued behind the write in flight and coalesced with the packets around it
// (transport.h). A send waits only while that queue is full; a write that fails is reported by
// the next send, and disconnect lets what was taken go out before it closes.

#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/logger/logger.h"
#include "engine/src/reality/async_io.h"
#include "engine/src/reality/stream.h"
#include "engine/src/vless/connect_observer.h"
#include "engine/src/vless/packet_framer.h"
#include "engine/src/vless/request_header.h"
#include "engine/src/vless/transport.h"

namespace zelk::engine::vless {

namespace asio = boost::asio;
using reality::tcp;

inline constexpr std::chrono::seconds kConnectTimeout{30};
inline constexpr std::chrono::seconds kWriteTimeout{30};
inline constexpr std::chrono::seconds kReadTimeout{60};
inline constexpr size_t kMaxPacket = 65535;
// The destination named in the request header when REALITY is not configured; the server
// connects nowhere for a packet tunnel, so the name only has to be well formed.
inline constexpr const char* kPlainDestinationHost = "www.google.com";
inline constexpr uint16_t kDestinationPort = 443;

class VlessClient {
public:
    // Checks the user id, the address and the port; the client starts in Initial. The observer
    // hears the steps of each connect; none (nullptr) shows nothing.
    static VpnResult<std::shared_ptr<VlessClient>> create(asio::any_io_executor executor, VlessConfig config,
                                                          std::optional<RealityConfig> reality,
                                                          std::shared_ptr<Logger> logger,
                                                          std::shared_ptr<ConnectObserver> observer = nullptr);
    ~VlessClient();
    VlessClient(const VlessClient&) = delete;
    VlessClient& operator=(const VlessClient&) = delete;

    asio::awaitable<VpnResult<void>> connect();
    // One IP packet, written as it is.
    asio::awaitable<VpnResult<void>> send(std::span<const uint8_t> packet);
    // One IP packet from the server. The end of the server's stream (NoDataAvailable) or a
    // read error is reported once: the client is in Error afterwards.
    asio::awaitable<VpnResult<Bytes>> receive();
    // Never fails; ends a pending receive.
    asio::awaitable<void> disconnect();

    // A burst of packets, each taken as by send, in order until one fails: how many were
    // taken, and the error of the one that was not. The burst leaves in as few writes as the
    // socket allows, with REALITY in records of up to 16384 bytes.
    struct BatchSent {
        size_t taken = 0;
        std::optional<VpnError> error;
    };
    asio::awaitable<BatchSent> send_batch(std::span<const std::span<const uint8_t>> packets);
    // Every packet the data buffered or read next completes, at least one, failing as receive
    // does. The views point into the client's buffer and stay valid until the next receive.
    asio::awaitable<VpnResult<std::span<const std::span<const uint8_t>>>> receive_batch();

    ConnectionState state() const;
    // The strand the client's socket work runs on; callers that run their loops here save a
    // hop per call.
    asio::strand<asio::any_io_executor> executor() const { return strand_; }

private:
    struct Outcome {
        std::optional<VpnError> error;
        Bytes data;
    };
    using Lock = asio::experimental::channel<void(boost::system::error_code)>;

    VlessClient(asio::any_io_executor executor, VlessConfig config, std::optional<RealityConfig> reality,
                std::shared_ptr<Logger> logger, std::shared_ptr<ConnectObserver> observer);

    asio::awaitable<Outcome> connect_on_strand();
    asio::awaitable<Outcome> open_transport(std::shared_ptr<VlessTransport>& out);
    asio::awaitable<Outcome> send_on_strand(std::span<const uint8_t> packet);
    // The send when it needs no wait: nullopt when it does (another send first, or a full queue).
    std::optional<Outcome> try_send_now(std::span<const uint8_t> packet);
    // What became of a packet handed to the transport; nullopt: taken.
    std::optional<VpnError> sent(const VlessTransport& transport, size_t size, const std::optional<Status>& taken);
    asio::awaitable<BatchSent> send_batch_on_strand(std::span<const std::span<const uint8_t>> packets);
    asio::awaitable<Outcome> receive_on_strand();
    // Reads until the framer holds at least one whole packet (received_ then views them all),
    // or fails.
    asio::awaitable<Outcome> receive_views_on_strand();
    // Reads once from the server into the framer, within deadline; the error, if any.
    asio::awaitable<std::optional<VpnError>> read_more(VlessTransport& transport, Deadline& deadline);
    asio::awaitable<Outcome> disconnect_on_strand();
    // The stream from the server ended or broke: the state leaves Transferring for Error.
    void connection_ended();
    // Takes the state for a send or receive; the transport to use, or the error.
    std::shared_ptr<VlessTransport> begin_transfer(const char* what, std::optional<VpnError>& error);
    // Runs op on the strand: at once when already there.
    template <class T>
    asio::awaitable<T> on_strand(asio::awaitable<T> op);
    static asio::awaitable<void> acquire(Lock& lock);

    VlessConfig config_;
    std::optional<RealityConfig> reality_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<ConnectObserver> observer_;
    asio::strand<asio::any_io_executor> strand_;

    mutable std::mutex state_mutex_;  // held only for an instant, never across a wait
    ConnectionState state_ = ConnectionState::Initial;
    std::shared_ptr<VlessTransport> transport_;

    Lock send_lock_;
    Lock receive_lock_;
    PacketFramer framer_;                             // read path only
    std::vector<std::span<const uint8_t>> received_;  // the views receive_batch gave
};

}  // namespace zelk::engine::vless
