#pragma once
// The REALITY ClientHello: one fixed layout (the same suites, extensions and values on every
// connection); only the server name, the client random, the session id and the X25519 key share
// change. The session id carries the REALITY authentication: a short AES-256-GCM box sealed
// under a key that only the holder of the server's REALITY private key can derive.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/crypto/crypto.h"
#include "engine/src/reality/bytes.h"

namespace zelk::engine::reality {

using Random32 = std::array<uint8_t, 32>;

struct ClientHelloFields {
    Random32 client_random{};
    Random32 session_id{};
    std::string server_name;
    crypto::X25519Key key_share{};  // the client's X25519 public key
};

// The ClientHello body (what follows the 4-byte handshake header): S + 226 bytes for a server
// name of S bytes.
Bytes build_client_hello(const ClientHelloFields& fields);
// The eleven extensions in their fixed order, without the block's length: S + 141 bytes.
Bytes build_client_hello_extensions(const ClientHelloFields& fields);

Bytes build_server_name_extension(std::string_view server_name);
Bytes build_supported_groups_extension();
Bytes build_signature_algorithms_extension();
Bytes build_alpn_extension();
Bytes build_supported_versions_extension();
Bytes build_key_share_extension(const crypto::X25519Key& public_key);

// The handshake message: type 01, the body length in 3 bytes, the body.
Bytes client_hello_message(ByteView body);
// Where the 32 session id bytes sit inside the handshake message.
inline constexpr size_t kSessionIdOffsetInMessage = 4 + 35;

// The version the client reports inside the session id, checked by servers that set a range
// of accepted client versions.
inline constexpr std::array<uint8_t, 3> kRealityClientVersion = {1, 8, 1};

// AuthKey = HKDF-SHA256(IKM = X25519(ephemeral private key, server public key),
// salt = client random[0..20], info "REALITY", 32 bytes).
Result<Random32> reality_auth_key(const crypto::X25519Key& ephemeral_private, const crypto::X25519Key& server_public,
                                  const Random32& client_random);

// Seals the session id into the message in place. The plaintext is the client version, a zero
// byte, the Unix time (big-endian u32) and the short id padded with zeros to 8 bytes; the key is
// AuthKey, the nonce client random[20..32], the additional data the whole message with the
// session id still zero.
void seal_session_id(Bytes& client_hello_message, const Random32& auth_key, const Random32& client_random, ByteView short_id,
                     uint32_t unix_time);

}  // namespace zelk::engine::reality
