#pragma once
// The client side of the TLS 1.3 handshake (RFC 8446) without I/O: it is given the ClientHello
// it sent and then the server's records one by one, and moves through states named for what it
// expects next. It keeps the transcript, runs the key schedule, opens the server's flight,
// checks the certificate, CertificateVerify and Finished, and only then yields the client's
// last flight and the application traffic secrets.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "engine/src/reality/bytes.h"
#include "engine/src/reality/certificate.h"
#include "engine/src/reality/key_schedule.h"
#include "engine/src/reality/record.h"

namespace zelk::engine::reality {

// Upper bounds that keep a hostile server from holding the client: one handshake message, and
// the number of records in the flight after ServerHello.
inline constexpr size_t kMaxHandshakeMessage = 65536;
inline constexpr int kMaxFlightRecords = 64;

class ClientHandshakeCore {
public:
    enum class State {
        expect_server_hello,
        expect_encrypted_extensions,
        expect_certificate,
        expect_certificate_verify,
        expect_finished,
        done,
    };

    // client_hello: the whole ClientHello handshake message as sent (type, length, body).
    ClientHandshakeCore(Bytes client_hello, const crypto::X25519Key& ephemeral_private, ByteView session_id,
                        std::unique_ptr<ServerCertificateCheck> check);
    ~ClientHandshakeCore();

    // One record from the server. A failure is final: its text says what the server did wrong.
    Status on_record(uint8_t content_type, std::span<uint8_t> fragment);

    State state() const { return state_; }
    bool done() const { return state_ == State::done; }

    // Known once the ServerHello is in.
    CipherSuite suite() const { return suite_; }
    uint16_t legacy_version() const { return legacy_version_; }
    uint16_t selected_version() const { return selected_version_; }
    const std::optional<crypto::X25519Key>& server_share() const { return server_share_; }
    // Warnings to log ("TLS 1.3 downgrade ..."); taken by the caller.
    std::vector<std::string> take_warnings() { return std::move(warnings_); }
    int flight_records() const { return flight_records_; }

    // Once done: ChangeCipherSpec and the protected client Finished, to be sent as they are,
    // and the secrets of the application traffic.
    const Bytes& client_flight() const { return client_flight_; }
    const KeySchedule& key_schedule() const { return *schedule_; }

private:
    Status on_server_hello_record(uint8_t content_type, ByteView fragment);
    Status on_flight_record(uint8_t content_type, std::span<uint8_t> fragment);
    Status parse_server_hello(ByteView body);
    Status parse_server_hello_extensions(ByteView block);
    Status start_key_schedule();
    Status drain_flight_messages();
    Status on_flight_message(uint8_t type, ByteView message, ByteView body);
    Status on_certificate(ByteView body);
    Status on_certificate_verify(ByteView body);
    Status on_finished(ByteView body);
    void build_client_flight();

    State state_ = State::expect_server_hello;
    Bytes client_hello_;
    crypto::X25519Key ephemeral_private_;
    Bytes session_id_;
    std::unique_ptr<ServerCertificateCheck> check_;

    Bytes handshake_buffer_;  // handshake bytes not yet a whole message
    std::optional<crypto::HashContext> transcript_;
    std::unique_ptr<KeySchedule> schedule_;
    std::unique_ptr<RecordCipher> server_handshake_;

    CipherSuite suite_ = CipherSuite::Aes128GcmSha256;
    uint16_t legacy_version_ = 0;
    uint16_t selected_version_ = 0;
    std::optional<crypto::X25519Key> server_share_;
    bool seen_change_cipher_spec_ = false;
    int flight_records_ = 0;
    std::vector<std::string> warnings_;
    Bytes client_flight_;
};

// "TLS Alert during handshake: level=2, desc=40 (handshake_failure)"'s name part.
const char* alert_description_name(uint8_t description);

// The content a server's CertificateVerify signs (RFC 8446 §4.4.3).
Bytes certificate_verify_content(ByteView transcript_hash);

}  // namespace zelk::engine::reality
