#pragma once
// RealityHandshake: runs the REALITY TLS 1.3 handshake over a freshly connected socket and
// turns it into a RealityStream. It sends the authenticated ClientHello, then reads the server's
// records into the handshake state machine, and sends its own Finished only after the server
// has proved itself (REALITY certificate, CertificateVerify, Finished). A server that fails any
// check gets nothing more: the socket is closed with nothing sent after the ClientHello.

#include <chrono>
#include <memory>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/logger/logger.h"
#include "engine/src/reality/async_io.h"
#include "engine/src/reality/handshake_observer.h"
#include "engine/src/reality/reality_config.h"
#include "engine/src/reality/stream.h"

namespace zelk::engine::reality {

// Every read and write of the handshake has this long.
inline constexpr std::chrono::seconds kHandshakeIoTimeout{30};
// The plaintext records before the keys change are no longer than this.
inline constexpr size_t kMaxHandshakeRecord = 16384;

class RealityHandshake {
public:
    // Precondition: settings passed verify_reality_config. The observer hears each step; none
    // (nullptr) shows nothing.
    RealityHandshake(tcp::socket socket, const RealityConfig& settings, Fingerprint fingerprint,
                     std::shared_ptr<Logger> logger, std::shared_ptr<HandshakeObserver> observer = nullptr);

    // Runs once; the socket moves into the stream on success and is closed on failure.
    asio::awaitable<VpnResult<std::unique_ptr<RealityStream>>> perform_handshake();

private:
    asio::awaitable<VpnResult<std::unique_ptr<RealityStream>>> run();

    tcp::socket socket_;
    RealityClientConfig client_config_;
    Fingerprint fingerprint_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<HandshakeObserver> observer_;
};

}  // namespace zelk::engine::reality
