#pragma once
// The TLS 1.3 key schedule (RFC 8446 §7.1) for the REALITY client: the handshake secrets from
// the ECDHE secret and the transcript through ServerHello, the application secrets from the
// transcript through the server's Finished, each under the hash of the negotiated suite.

#include <string_view>

#include "common/crypto/crypto.h"
#include "engine/src/reality/bytes.h"

namespace zelk::engine::reality {

using crypto::Hash;

// HKDF-Expand-Label (RFC 8446 §7.1): info = length, "tls13 " + label, context.
Bytes hkdf_expand_label(Hash hash, ByteView secret, std::string_view label, ByteView context, size_t length);
Bytes hkdf_expand_label(ByteView secret, std::string_view label, ByteView context, size_t length);
// HKDF-Expand (RFC 5869 §2.3); a length of 0 gives nothing.
Bytes hkdf_expand(Hash hash, ByteView prk, ByteView info, size_t length);
Bytes hmac_sha256(ByteView key, ByteView data);

// The verify data of a Finished message: HMAC(finished key of base_key, transcript hash).
Bytes finished_verify_data(Hash hash, ByteView base_key, ByteView transcript_hash);
// The next traffic secret after a KeyUpdate (RFC 8446 §7.2).
Bytes next_traffic_secret(Hash hash, ByteView secret);

class KeySchedule {
public:
    explicit KeySchedule(Hash hash) : hash_(hash) {}
    ~KeySchedule();
    KeySchedule(const KeySchedule&) = delete;
    KeySchedule& operator=(const KeySchedule&) = delete;

    // Early secret (no PSK) -> handshake secret and both handshake traffic secrets; hello_hash is
    // the transcript hash of ClientHello..ServerHello.
    void derive_handshake_secrets(ByteView shared_secret, ByteView hello_hash);
    // Master secret and both application traffic secrets; finished_hash is the transcript hash
    // of ClientHello..server Finished.
    void derive_application_secrets(ByteView finished_hash);

    Hash hash() const { return hash_; }
    const Bytes& handshake_secret() const { return handshake_secret_; }
    const Bytes& master_secret() const { return master_secret_; }
    const Bytes& client_handshake_traffic_secret() const { return client_hs_; }
    const Bytes& server_handshake_traffic_secret() const { return server_hs_; }
    const Bytes& client_application_traffic_secret() const { return client_ap_; }
    const Bytes& server_application_traffic_secret() const { return server_ap_; }

private:
    Hash hash_;
    Bytes handshake_secret_, master_secret_;
    Bytes client_hs_, server_hs_, client_ap_, server_ap_;
};

}  // namespace zelk::engine::reality
