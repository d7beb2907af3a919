#pragma once
// TLS 1.3 record protection (RFC 8446 §5.2-5.4) for one direction: the per-record nonce, sealing
// and opening of protected records, and the traffic keys derived from a traffic secret.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/crypto/crypto.h"
#include "engine/src/reality/bytes.h"
#include "engine/src/reality/io_error.h"
#include "engine/src/support/wire_buffer.h"

namespace zelk::engine::reality {

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline constexpr size_t kRecordHeaderSize = 5;
// Largest plaintext fragment, and largest protected fragment a peer may send (2^14 + 256).
inline constexpr size_t kMaxPlaintextFragment = 16384;
inline constexpr size_t kMaxCiphertextFragment = 16640;

// The three TLS 1.3 suites the client offers. The first two keep the values 0 and 1 the record
// layer has always used for them.
enum class CipherSuite : uint8_t { Aes128GcmSha256 = 0, Chacha20Poly1305Sha256 = 1, Aes256GcmSha384 = 2 };

std::optional<CipherSuite> cipher_suite_from_code(uint16_t code);
uint16_t cipher_suite_code(CipherSuite suite);
crypto::Hash suite_hash(CipherSuite suite);
crypto::AeadAlg suite_aead(CipherSuite suite);

struct TrafficKeys {
    CipherSuite suite = CipherSuite::Aes128GcmSha256;
    Bytes key;
    std::array<uint8_t, crypto::kAeadNonceSize> iv{};

    TrafficKeys() = default;
    TrafficKeys(TrafficKeys&&) = default;
    TrafficKeys& operator=(TrafficKeys&&) = default;
    ~TrafficKeys();
};

// key = HKDF-Expand-Label(secret, "key", "", key length), iv = ...("iv", 12).
TrafficKeys traffic_keys_from_secret(CipherSuite suite, ByteView secret);

// The IV with the 64-bit sequence number XORed into its last 8 bytes.
std::array<uint8_t, crypto::kAeadNonceSize> nonce_for_sequence(const TrafficKeys& keys, uint64_t sequence);

struct OpenedRecord {
    uint8_t content_type = 0;
    std::span<uint8_t> data;  // inside the buffer that was opened
};

// Seals or opens the records of one direction; the sequence number advances once per record
// sealed, or opened with a matching tag.
class RecordCipher {
public:
    explicit RecordCipher(TrafficKeys keys);

    // Appends one protected record holding data with the inner type; data holds at most
    // kMaxPlaintextFragment bytes.
    Status seal(uint8_t content_type, ByteView data, Bytes& out);
    // The same for data given in pieces (at most kMaxPlaintextFragment bytes in all), sealed
    // from where they lie straight into out: nothing is copied first and nothing zero-filled.
    Status seal_gathered(uint8_t content_type, std::span<const ByteView> data, WireBuffer& out);
    // Opens a record in place: header is its 5 bytes as received, body its fragment.
    Result<OpenedRecord> open(ByteView header, std::span<uint8_t> body);
    // Moves to the keys of a new traffic secret, sequence number 0.
    void rekey(ByteView secret);

    CipherSuite suite() const { return keys_.suite; }
    uint64_t sequence() const { return sequence_; }

private:
    // Writes the record (header, then the sealed inner plaintext: data and the type byte) at
    // record, which has room for kRecordHeaderSize + size + 1 + the tag.
    Status seal_to(uint8_t content_type, std::span<const ByteView> data, size_t size, uint8_t* record);

    TrafficKeys keys_;
    std::unique_ptr<crypto::Aead> aead_;
    uint64_t sequence_ = 0;
    std::vector<ByteView> pieces_;  // the inner plaintext's pieces of the record being sealed
};

}  // namespace zelk::engine::reality
