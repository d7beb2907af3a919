#include "engine/src/reality/key_schedule.h"

#include <stdexcept>

namespace zelk::engine::reality {
namespace {

Bytes zeros(size_t n) { return Bytes(n, 0); }

Bytes derive_secret(Hash hash, ByteView secret, std::string_view label, ByteView transcript_hash) {
    return hkdf_expand_label(hash, secret, label, transcript_hash, crypto::hashSize(hash));
}

}  // namespace

Bytes hkdf_expand(Hash hash, ByteView prk, ByteView info, size_t length) {
    if (length == 0) return {};
    return crypto::hkdfExpand(hash, prk, info, length);
}

Bytes hkdf_expand_label(Hash hash, ByteView secret, std::string_view label, ByteView context, size_t length) {
    constexpr std::string_view kPrefix = "tls13 ";
    if (kPrefix.size() + label.size() > 255 || context.size() > 255 || length > 0xFFFF) {
        throw std::invalid_argument("hkdf_expand_label: field does not fit");
    }
    Bytes info;
    info.reserve(4 + kPrefix.size() + label.size() + context.size());
    put_u16(info, static_cast<uint16_t>(length));
    put_u8(info, static_cast<uint8_t>(kPrefix.size() + label.size()));
    put_bytes(info, crypto::view(kPrefix));
    put_bytes(info, crypto::view(label));
    put_u8(info, static_cast<uint8_t>(context.size()));
    put_bytes(info, context);
    return hkdf_expand(hash, secret, info, length);
}

Bytes hkdf_expand_label(ByteView secret, std::string_view label, ByteView context, size_t length) {
    return hkdf_expand_label(Hash::Sha256, secret, label, context, length);
}

Bytes hmac_sha256(ByteView key, ByteView data) { return crypto::hmac(Hash::Sha256, key, data); }

Bytes finished_verify_data(Hash hash, ByteView base_key, ByteView transcript_hash) {
    Bytes key = hkdf_expand_label(hash, base_key, "finished", {}, crypto::hashSize(hash));
    Bytes out = crypto::hmac(hash, key, transcript_hash);
    crypto::wipe(key);
    return out;
}

Bytes next_traffic_secret(Hash hash, ByteView secret) {
    return hkdf_expand_label(hash, secret, "traffic upd", {}, crypto::hashSize(hash));
}

KeySchedule::~KeySchedule() {
    for (Bytes* b : {&handshake_secret_, &master_secret_, &client_hs_, &server_hs_, &client_ap_, &server_ap_}) {
        crypto::wipe(*b);
    }
}

void KeySchedule::derive_handshake_secrets(ByteView shared_secret, ByteView hello_hash) {
    const size_t n = crypto::hashSize(hash_);
    const Bytes empty_hash = crypto::digest(hash_, {});
    Bytes early = crypto::hkdfExtract(hash_, zeros(n), zeros(n));
    Bytes derived = derive_secret(hash_, early, "derived", empty_hash);
    handshake_secret_ = crypto::hkdfExtract(hash_, derived, shared_secret);
    client_hs_ = derive_secret(hash_, handshake_secret_, "c hs traffic", hello_hash);
    server_hs_ = derive_secret(hash_, handshake_secret_, "s hs traffic", hello_hash);
    crypto::wipe(early);
    crypto::wipe(derived);
}

void KeySchedule::derive_application_secrets(ByteView finished_hash) {
    const size_t n = crypto::hashSize(hash_);
    const Bytes empty_hash = crypto::digest(hash_, {});
    Bytes derived = derive_secret(hash_, handshake_secret_, "derived", empty_hash);
    master_secret_ = crypto::hkdfExtract(hash_, derived, zeros(n));
    client_ap_ = derive_secret(hash_, master_secret_, "c ap traffic", finished_hash);
    server_ap_ = derive_secret(hash_, master_secret_, "s ap traffic", finished_hash);
    crypto::wipe(derived);
}

}  // namespace zelk::engine::reality
