#pragma once
// Runs the client against the REALITY test peer: a server key pair made per test, the peer
// started with it, and coroutines run to their end on a private io_context.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"
#include "engine/src/reality/handshake.h"
#include "engine/tests/reality/peers/peers.h"

namespace zelk::engine::testing {

namespace asio = boost::asio;
using reality::tcp;

template <class T>
asio::awaitable<void> store_result(std::optional<T>& out, asio::awaitable<T> op) {
    out.emplace(co_await std::move(op));
}

// Runs a coroutine on its own io_context until it is done.
template <class T, class F>
T run_coroutine(F make) {
    asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    asio::co_spawn(io, store_result(out, make()), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

struct ServerKeys {
    ServerKeys() {
        crypto::X25519Key priv{};
        (void)crypto::randomBytes(priv);
        private_hex = encoding::hexEncode(priv);
        const auto pub = crypto::x25519PublicFromPrivate(priv);
        public_base64 = encoding::base64Encode(pub);
    }
    std::string private_hex;
    std::string public_base64;
};

// The REALITY test peer with its options; port is where it listens.
struct RealityPeer {
    RealityPeer(const ServerKeys& keys, const std::string& short_ids, const std::vector<std::string>& options) {
        std::vector<std::string> argv = {python3(),        reality_peer_script(), "--private-key",
                                         keys.private_hex, "--short-ids",         short_ids};
        argv.insert(argv.end(), options.begin(), options.end());
        process = std::make_unique<PeerProcess>(argv);
        auto line = process->wait_for_line("PORT ");
        if (!line) throw std::runtime_error("REALITY peer did not start: " + process->output());
        port = static_cast<uint16_t>(std::stoi(*line));
    }
    // "auth=ok app_bytes=123 uuid=..."
    std::string result() {
        auto line = process->wait_for_line("RESULT ");
        return line ? *line : "no result: " + process->output();
    }
    std::unique_ptr<PeerProcess> process;
    uint16_t port = 0;
};

inline RealityConfig reality_config(const std::string& public_key, const std::string& short_id) {
    RealityConfig c;
    c.public_key = public_key;
    c.short_id = short_id;
    c.server_name = "www.example.com";
    c.fingerprint = "chrome";
    return c;
}

// Connects to 127.0.0.1:port and runs the handshake.
inline asio::awaitable<VpnResult<std::unique_ptr<reality::RealityStream>>> connect_reality(
    uint16_t port, RealityConfig config, std::shared_ptr<reality::HandshakeObserver> observer = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(endpoint, reality::kAsTuple);
    if (ec) co_return VpnError(ErrorKind::ConnectionFailed, ec.message());
    reality::RealityHandshake handshake(std::move(socket), config, reality::Fingerprint::Chrome, std::make_shared<Logger>(),
                                        std::move(observer));
    co_return co_await handshake.perform_handshake();
}

}  // namespace zelk::engine::testing
