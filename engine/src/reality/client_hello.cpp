#include "engine/src/reality/client_hello.h"

#include <algorithm>

namespace zelk::engine::reality {

Bytes build_server_name_extension(std::string_view name) {
    const auto s = static_cast<uint16_t>(name.size());
    Bytes out;
    put_u16(out, 0x0000);
    put_u16(out, static_cast<uint16_t>(s + 5));
    put_u16(out, static_cast<uint16_t>(s + 3));
    put_u8(out, 0x00);  // host_name
    put_u16(out, s);
    put_bytes(out, crypto::view(name));
    return out;
}

Bytes build_supported_groups_extension() {
    // x25519, secp256r1, secp384r1, secp521r1
    return {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19};
}

Bytes build_signature_algorithms_extension() {
    // ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, ecdsa_secp521r1_sha512,
    // rsa_pss_rsae_sha256/384/512, rsa_pkcs1_sha256/384/512
    return {0x00, 0x0D, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03, 0x05, 0x03, 0x06, 0x03,
            0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01};
}

Bytes build_alpn_extension() {
    return {0x00, 0x10, 0x00, 0x0E, 0x00, 0x0C, 0x02, 'h', '2', 0x08, 'h', 't', 't', 'p', '/', '1', '.', '1'};
}

Bytes build_supported_versions_extension() { return {0x00, 0x2B, 0x00, 0x05, 0x04, 0x03, 0x04, 0x03, 0x03}; }

Bytes build_key_share_extension(const crypto::X25519Key& public_key) {
    // Sized once and filled: appending to a ten-byte vector makes g++ 12 at -O3 report its
    // reallocation as a copy out of bounds (a false positive that fails the Windows build).
    static constexpr uint8_t kHead[] = {0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
    Bytes out(sizeof kHead + public_key.size());
    std::copy(std::begin(kHead), std::end(kHead), out.begin());
    std::copy(public_key.begin(), public_key.end(), out.begin() + sizeof kHead);
    return out;
}

Bytes build_client_hello_extensions(const ClientHelloFields& f) {
    Bytes out;
    out.reserve(f.server_name.size() + 141);
    put_bytes(out, build_server_name_extension(f.server_name));
    put_bytes(out, build_supported_groups_extension());
    put_bytes(out, build_signature_algorithms_extension());
    put_bytes(out, Bytes{0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});  // ec_point_formats: uncompressed
    put_bytes(out, build_alpn_extension());
    put_bytes(out, Bytes{0x00, 0x17, 0x00, 0x00});  // extended_master_secret
    put_bytes(out, Bytes{0x00, 0x23, 0x00, 0x00});  // session_ticket, empty
    put_bytes(out, build_supported_versions_extension());
    put_bytes(out, Bytes{0x00, 0x2D, 0x00, 0x02, 0x01, 0x01});  // psk_key_exchange_modes: psk_dhe_ke
    put_bytes(out, build_key_share_extension(f.key_share));
    put_bytes(out, Bytes{0xFF, 0x01, 0x00, 0x01, 0x00});  // renegotiation_info
    return out;
}

Bytes build_client_hello(const ClientHelloFields& f) {
    const Bytes extensions = build_client_hello_extensions(f);
    Bytes out;
    out.reserve(85 + extensions.size());
    put_u16(out, 0x0303);
    put_bytes(out, f.client_random);
    put_u8(out, 32);
    put_bytes(out, f.session_id);
    // TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256 and three
    // TLS 1.2 ECDHE_RSA suites a browser also offers.
    put_bytes(out, Bytes{0x00, 0x0C, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xC0, 0x2F, 0xC0, 0x30, 0xCC, 0xA8});
    put_bytes(out, Bytes{0x01, 0x00});  // compression: null
    put_u16(out, static_cast<uint16_t>(extensions.size()));
    put_bytes(out, extensions);
    return out;
}

Bytes client_hello_message(ByteView body) {
    Bytes out;
    out.reserve(4 + body.size());
    put_u8(out, 0x01);
    put_u24(out, static_cast<uint32_t>(body.size()));
    put_bytes(out, body);
    return out;
}

Result<Random32> reality_auth_key(const crypto::X25519Key& ephemeral_private, const crypto::X25519Key& server_public,
                                  const Random32& client_random) {
    auto shared = crypto::x25519(ephemeral_private, server_public);
    if (!shared) return Error("REALITY key agreement failed");
    Bytes key = crypto::hkdf(crypto::Hash::Sha256, *shared, ByteView(client_random).first(20), crypto::view("REALITY"), 32);
    crypto::wipe(*shared);
    Random32 out{};
    std::copy(key.begin(), key.end(), out.begin());
    crypto::wipe(key);
    return out;
}

void seal_session_id(Bytes& message, const Random32& auth_key, const Random32& client_random, ByteView short_id,
                     uint32_t unix_time) {
    std::array<uint8_t, 16> plain{};
    std::copy(kRealityClientVersion.begin(), kRealityClientVersion.end(), plain.begin());
    plain[3] = 0;
    for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<uint8_t>(unix_time >> (24 - 8 * i));
    std::copy_n(short_id.begin(), std::min<size_t>(short_id.size(), 8), plain.begin() + 8);

    uint8_t* sid = message.data() + kSessionIdOffsetInMessage;
    std::fill_n(sid, 32, 0);
    crypto::Aead aead(crypto::AeadAlg::Aes256Gcm, auth_key);
    // The additional data is the message as it stands now, with the session id zero; the sealed
    // box (16 bytes and its 16-byte tag) then takes the session id's place.
    const Bytes aad = message;
    Bytes sealed = aead.seal(ByteView(client_random).subspan(20), aad, plain);
    std::copy(sealed.begin(), sealed.end(), sid);
    crypto::wipe(plain);
}

}  // namespace zelk::engine::reality
