#include "engine/src/reality/handshake.h"

#include <ctime>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/reality/certificate.h"
#include "engine/src/reality/client_hello.h"
#include "engine/src/reality/handshake_core.h"
#include "engine/src/reality/io_error.h"

namespace zelk::engine::reality {
namespace {

VpnError failed(std::string text) { return VpnError(ErrorKind::RealityHandshakeFailed, std::move(text)); }
VpnError deadline() { return VpnError(ErrorKind::Timeout, "deadline has elapsed"); }

template <class T>
void fill_random(T& out) {
    // The system's random source failing is not something the handshake can recover from.
    if (!crypto::randomBytes(out)) throw std::runtime_error("random source failed");
}

}  // namespace

RealityHandshake::RealityHandshake(tcp::socket socket, const RealityConfig& settings, Fingerprint fingerprint,
                                   std::shared_ptr<Logger> logger, std::shared_ptr<HandshakeObserver> observer)
    : socket_(std::move(socket)),
      fingerprint_(fingerprint),
      logger_(std::move(logger)),
      observer_(observer ? std::move(observer) : std::make_shared<HandshakeObserver>()) {
    auto config = build_reality_client_config(settings);
    if (!config) throw std::logic_error("Invalid REALITY config");
    client_config_ = std::move(*config);
}

asio::awaitable<VpnResult<std::unique_ptr<RealityStream>>> RealityHandshake::perform_handshake() {
    auto result = co_await run();
    if (!result) {
        error_code ignored;
        socket_.close(ignored);
    }
    co_return result;
}

asio::awaitable<VpnResult<std::unique_ptr<RealityStream>>> RealityHandshake::run() {
    const auto started = std::chrono::steady_clock::now();
    observer_->handshake_started();

    // [1/6] The authenticated ClientHello.
    logger_->debug("Building TLS 1.3 ClientHello with x25519 key share");
    observer_->building_client_hello();
    ClientHelloFields fields;
    crypto::X25519Key ephemeral{};
    fill_random(fields.client_random);
    fill_random(ephemeral);
    fields.key_share = crypto::x25519PublicFromPrivate(ephemeral);
    fields.server_name = client_config_.server_name;
    Bytes message = client_hello_message(build_client_hello(fields));
    const size_t body_length = message.size() - 4;
    Bytes session_id;
    std::unique_ptr<ServerCertificateCheck> check;
    {
        auto auth_key = reality_auth_key(ephemeral, client_config_.public_key, fields.client_random);
        if (!auth_key) {
            crypto::wipe(ephemeral);
            co_return failed(auth_key.error().message());
        }
        seal_session_id(message, *auth_key, fields.client_random, client_config_.short_id,
                        static_cast<uint32_t>(std::time(nullptr)));
        session_id.assign(message.begin() + kSessionIdOffsetInMessage, message.begin() + kSessionIdOffsetInMessage + 32);
        // Test builds may pin an ordinary TLS certificate instead; product builds never do.
        check = certificate_check_override();
        if (!check) check = reality_certificate_check(*auth_key);
        crypto::wipe(*auth_key);
    }
    ClientHandshakeCore core(message, ephemeral, session_id, std::move(check));
    crypto::wipe(ephemeral);

    Bytes record = {kContentHandshake, 0x03, 0x01};
    put_u16(record, static_cast<uint16_t>(message.size()));
    put_bytes(record, message);
    {
        auto write = asio::async_write(socket_, asio::buffer(record), kAsTuple);
        auto written = co_await with_deadline(std::move(write), kHandshakeIoTimeout);
        if (!written) co_return deadline();
        if (auto [ec, n] = *written; ec) co_return io_error_to_vpn_error(io_error_from(ec));
    }
    observer_->client_hello_sent(body_length);
    logger_->debug("ClientHello sent, waiting for ServerHello");
    observer_->waiting_for_server_hello();

    // [2/6]..[4/6] The server's records, one by one, until its Finished has verified.
    RecordReader reader;
    size_t flight_bytes = 0;
    while (!core.done()) {
        const bool hello = core.state() == ClientHandshakeCore::State::expect_server_hello;
        uint8_t type = 0;
        size_t length = 0;
        if (reader.peek_header(type, length)) {
            const size_t limit = hello ? kMaxHandshakeRecord : kMaxCiphertextFragment;
            if (length > limit) co_return failed("Handshake message too large: " + std::to_string(length) + " bytes");
        }
        if (auto raw = reader.next_record()) {
            if (!hello) {
                observer_->server_record(type, length);
                flight_bytes += length;
            }
            if (auto st = core.on_record(type, raw->body); !st) {
                co_return failed(st.error().message());
            }
            if (hello && !core.done() && core.state() != ClientHandshakeCore::State::expect_server_hello) {
                for (const auto& w : core.take_warnings()) logger_->warn(w);
                const auto& share = *core.server_share();
                observer_->server_hello_parsed(ServerHelloSeen{core.legacy_version(),
                                                               core.selected_version(),
                                                               {share[0], share[1], share[30], share[31]},
                                                               cipher_suite_code(core.suite())});
                logger_->debug("ServerHello: legacy_version=0x" + hex4(core.legacy_version()) + ", cipher_suite=0x" +
                               hex4(cipher_suite_code(core.suite())));
                logger_->info("TLS 1.3 negotiated");
                logger_->debug("ServerHello received and parsed");
                observer_->handshake_keys_derived();
            }
            continue;
        }
        auto fill = reader.fill(socket_);
        auto filled = co_await with_deadline(std::move(fill), kHandshakeIoTimeout);
        if (!filled) co_return hello ? deadline() : failed("Timeout reading post-ServerHello");
        auto [ec, n] = *filled;
        if (!ec && n == 0) ec = asio::error::eof;
        if (ec == asio::error::eof && !hello) co_return failed("Server closed the connection during the handshake");
        if (ec && hello) co_return io_error_to_vpn_error(io_error_from(ec));
        if (ec) co_return failed("Failed to read post-ServerHello header: " + io_error_from(ec).message());
    }
    observer_->server_verified(core.flight_records(), flight_bytes);
    logger_->debug("Consumed " + std::to_string(core.flight_records()) + " post-ServerHello records");

    // [5/6] Only now: ChangeCipherSpec and the client Finished.
    observer_->sending_client_finished();
    {
        auto write = asio::async_write(socket_, asio::buffer(core.client_flight()), kAsTuple);
        auto written = co_await with_deadline(std::move(write), kHandshakeIoTimeout);
        if (!written) co_return deadline();
        if (auto [ec, n] = *written; ec) co_return io_error_to_vpn_error(io_error_from(ec));
    }
    observer_->client_finished_sent();
    logger_->info("Client Finished sent, handshake complete");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    // [6/6] The stream, with what was read past the server's Finished.
    auto stream = std::make_unique<RealityStream>(std::move(socket_), core.key_schedule(), core.suite(), reader.take_rest());
    observer_->handshake_completed(elapsed);
    logger_->info("REALITY handshake completed in " + std::to_string(elapsed.count()) + "ms");
    co_return stream;
}

}  // namespace zelk::engine::reality
