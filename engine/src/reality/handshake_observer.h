#pragma once
// What the REALITY handshake tells as it goes: one call per step, in the order of the steps.
// The handshake itself prints nothing; the observer the program installs turns the steps into
// its console lines (vless/console_observer.h), and a test may install a silent one.
// No call carries secret material: no key, secret, traffic key, IV or verify data.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelk::engine::reality {

// What the ServerHello settled, as far as it may be shown.
struct ServerHelloSeen {
    uint16_t legacy_version = 0;
    uint16_t selected_version = 0;
    std::array<uint8_t, 4> share_edges{};  // the server share's first two and last two bytes
    uint16_t cipher_suite = 0;             // 0x1301 or 0x1303
};

class HandshakeObserver {
public:
    virtual ~HandshakeObserver() = default;

    virtual void handshake_started() {}
    virtual void building_client_hello() {}
    // body_length: the handshake message without its 4-byte header.
    virtual void client_hello_sent(size_t body_length) { (void)body_length; }
    virtual void waiting_for_server_hello() {}
    virtual void server_hello_parsed(const ServerHelloSeen& seen) { (void)seen; }
    virtual void handshake_keys_derived() {}
    // One record of the server's encrypted flight, as it is read.
    virtual void server_record(uint8_t type, size_t length) {
        (void)type;
        (void)length;
    }
    // The server's certificate, CertificateVerify and Finished verified, after records
    // carrying bytes of encrypted data.
    virtual void server_verified(size_t records, size_t bytes) {
        (void)records;
        (void)bytes;
    }
    virtual void sending_client_finished() {}
    virtual void client_finished_sent() {}
    virtual void handshake_completed(std::chrono::milliseconds elapsed) { (void)elapsed; }
};

}  // namespace zelk::engine::reality
