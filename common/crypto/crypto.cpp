#include "common/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

namespace zelk::crypto {
namespace {

const EVP_MD* md(Hash h) {
    switch (h) {
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sha512: return EVP_sha512();
    }
    return EVP_sha256();
}

const char* mdName(Hash h) {
    switch (h) {
    case Hash::Sha256: return "SHA256";
    case Hash::Sha384: return "SHA384";
    case Hash::Sha512: return "SHA512";
    }
    return "SHA256";
}

const EVP_CIPHER* cipher(AeadAlg alg) {
    switch (alg) {
    case AeadAlg::Aes128Gcm: return EVP_aes_128_gcm();
    case AeadAlg::Aes256Gcm: return EVP_aes_256_gcm();
    case AeadAlg::ChaCha20Poly1305: return EVP_chacha20_poly1305();
    }
    return EVP_aes_128_gcm();
}

// Failures of libcrypto calls that cannot fail with valid arguments are programming errors.
void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("libcrypto: ") + what);
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

Bytes kdf(Hash h, int mode, ByteView salt, ByteView key, ByteView info, size_t length) {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
    EVP_KDF_free(k);
    OSSL_PARAM params[6];
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(mdName(h)), 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    }
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? hashSize(h) : length);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    check(ok, "HKDF");
    return out;
}

Pkey rawPrivate(int type, ByteView key) {
    Pkey p(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
    if (!p) throw std::runtime_error("libcrypto: raw private key");
    return p;
}

}  // namespace

Status randomBytes(std::span<uint8_t> out) {
    if (out.empty()) return {};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error("random source failed");
    return {};
}

size_t hashSize(Hash h) { return static_cast<size_t>(EVP_MD_get_size(md(h))); }

Bytes digest(Hash h, ByteView data) {
    Bytes out(hashSize(h));
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, md(h), nullptr), "digest");
    return out;
}

std::array<uint8_t, 32> sha256(ByteView data) {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), "sha256");
    return out;
}

HashContext::HashContext(Hash h) : hash_(h), ctx_(EVP_MD_CTX_new()) {
    check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md(h), nullptr), "digest init");
}

HashContext::HashContext(const HashContext& other) : hash_(other.hash_), ctx_(EVP_MD_CTX_new()) {
    check(EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(ctx_), static_cast<EVP_MD_CTX*>(other.ctx_)), "digest copy");
}

HashContext::~HashContext() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void HashContext::update(ByteView data) {
    check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()), "digest update");
}

Bytes HashContext::peek() const {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> copy(EVP_MD_CTX_new());
    check(EVP_MD_CTX_copy_ex(copy.get(), static_cast<EVP_MD_CTX*>(ctx_)), "digest copy");
    Bytes out(hashSize(hash_));
    unsigned int len = 0;
    check(EVP_DigestFinal_ex(copy.get(), out.data(), &len), "digest final");
    return out;
}

Bytes hmac(Hash h, ByteView key, ByteView data) {
    Bytes out(hashSize(h));
    size_t len = out.size();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(h)), 0),
        OSSL_PARAM_construct_end(),
    };
    // A zero-length key needs a valid pointer.
    static const uint8_t empty = 0;
    int ok = EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params);
    if (ok == 1) ok = EVP_MAC_update(ctx, data.data(), data.size());
    if (ok == 1) ok = EVP_MAC_final(ctx, out.data(), &len, out.size());
    EVP_MAC_CTX_free(ctx);
    check(ok, "HMAC");
    return out;
}

Bytes hkdfExtract(Hash h, ByteView salt, ByteView ikm) {
    // An absent salt is a string of hash-length zeros (RFC 5869 §2.2).
    Bytes zeros;
    if (salt.empty()) {
        zeros.assign(hashSize(h), 0);
        salt = zeros;
    }
    return hmac(h, salt, ikm);
}

Bytes hkdfExpand(Hash h, ByteView prk, ByteView info, size_t length) {
    return kdf(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

Bytes hkdf(Hash h, ByteView ikm, ByteView salt, ByteView info, size_t length) {
    const Bytes prk = hkdfExtract(h, salt, ikm);
    return hkdfExpand(h, prk, info, length);
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<uint8_t> data) { OPENSSL_cleanse(data.data(), data.size()); }

X25519Key x25519PublicFromPrivate(const X25519Key& privateKey) {
    Pkey p = rawPrivate(EVP_PKEY_X25519, privateKey);
    X25519Key out{};
    size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len), "x25519 public");
    return out;
}

Result<X25519Key> x25519(const X25519Key& privateKey, const X25519Key& peerPublic) {
    Pkey self = rawPrivate(EVP_PKEY_X25519, privateKey);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
    if (!peer) return Error("invalid x25519 public key");
    PkeyCtx ctx(EVP_PKEY_CTX_new(self.get(), nullptr));
    X25519Key out{};
    size_t len = out.size();
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
        return Error("x25519 key agreement failed");
    }
    uint8_t acc = 0;
    for (uint8_t b : out) acc |= b;
    if (acc == 0) return Error("x25519 key agreement failed");
    return out;
}

bool ed25519Verify(const Ed25519PublicKey& publicKey, ByteView message, ByteView signature) {
    if (signature.size() != 64) return false;
    Pkey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!p) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, p.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Ed25519PublicKey ed25519PublicFromSeed(const Ed25519Seed& seed) {
    Pkey p = rawPrivate(EVP_PKEY_ED25519, seed);
    Ed25519PublicKey out{};
    size_t len = out.size();
    check(EVP_PKEY_get_raw_public_key(p.get(), out.data(), &len), "ed25519 public");
    return out;
}

Ed25519Signature ed25519Sign(const Ed25519Seed& seed, ByteView message) {
    Pkey p = rawPrivate(EVP_PKEY_ED25519, seed);
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    Ed25519Signature sig{};
    size_t len = sig.size();
    check(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, p.get()), "ed25519 sign init");
    check(EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()), "ed25519 sign");
    return sig;
}

bool verifyWithPublicKeyInfo(SignatureScheme scheme, ByteView publicKeyInfo, ByteView message, ByteView signature) {
    const unsigned char* p = publicKeyInfo.data();
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(publicKeyInfo.size())));
    if (!key || p != publicKeyInfo.data() + publicKeyInfo.size()) return false;
    const EVP_MD* digestMd = nullptr;
    switch (scheme) {
    case SignatureScheme::EcdsaSecp256r1Sha256:
        if (!EVP_PKEY_is_a(key.get(), "EC") || EVP_PKEY_get_bits(key.get()) != 256) return false;
        digestMd = EVP_sha256();
        break;
    case SignatureScheme::RsaPssRsaeSha256:
        if (!EVP_PKEY_is_a(key.get(), "RSA")) return false;
        digestMd = EVP_sha256();
        break;
    case SignatureScheme::Ed25519:
        if (!EVP_PKEY_is_a(key.get(), "ED25519")) return false;
        break;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, digestMd, nullptr, key.get()) != 1) return false;
    if (scheme == SignatureScheme::RsaPssRsaeSha256 &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

size_t aeadKeySize(AeadAlg alg) { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }

Aead::Aead(AeadAlg alg, ByteView key) : alg_(alg), enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    if (key.size() != aeadKeySize(alg)) throw std::invalid_argument("aead key size");
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
    check(EVP_EncryptInit_ex(e, cipher(alg), nullptr, nullptr, nullptr), "aead init");
    check(EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr), "aead ivlen");
    check(EVP_EncryptInit_ex(e, nullptr, nullptr, key.data(), nullptr), "aead key");
    check(EVP_DecryptInit_ex(d, cipher(alg), nullptr, nullptr, nullptr), "aead init");
    check(EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr), "aead ivlen");
    check(EVP_DecryptInit_ex(d, nullptr, nullptr, key.data(), nullptr), "aead key");
}

Aead::~Aead() {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(dec_));
}

Status Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext, uint8_t* out) {
    if (nonce.size() != kAeadNonceSize) return Error("aead nonce size");
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    int len = 0;
    if (EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce.data()) != 1) return Error("aead seal");
    if (!aad.empty() && EVP_EncryptUpdate(e, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return Error("aead seal");
    }
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(e, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
            return Error("aead seal");
        }
        total = len;
    }
    if (EVP_EncryptFinal_ex(e, out + total, &len) != 1) return Error("aead seal");
    total += len;
    if (EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + total) != 1) return Error("aead seal");
    return {};
}

Status Aead::sealGathered(ByteView nonce, ByteView aad, std::span<const ByteView> plaintext, uint8_t* out) {
    if (nonce.size() != kAeadNonceSize) return Error("aead nonce size");
    auto* e = static_cast<EVP_CIPHER_CTX*>(enc_);
    int len = 0;
    if (EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce.data()) != 1) return Error("aead seal");
    if (!aad.empty() && EVP_EncryptUpdate(e, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return Error("aead seal");
    }
    size_t total = 0;
    for (const ByteView piece : plaintext) {
        if (piece.empty()) continue;
        if (EVP_EncryptUpdate(e, out + total, &len, piece.data(), static_cast<int>(piece.size())) != 1) {
            return Error("aead seal");
        }
        total += static_cast<size_t>(len);
    }
    if (EVP_EncryptFinal_ex(e, out + total, &len) != 1) return Error("aead seal");
    total += static_cast<size_t>(len);
    if (EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out + total) != 1) return Error("aead seal");
    return {};
}

Status Aead::open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out) {
    if (nonce.size() != kAeadNonceSize) return Error("aead nonce size");
    if (ciphertext.size() < kAeadTagSize) return Error("message authentication failed");
    auto* d = static_cast<EVP_CIPHER_CTX*>(dec_);
    const size_t bodySize = ciphertext.size() - kAeadTagSize;
    // Copy the tag first: out may overlap the ciphertext.
    uint8_t tag[kAeadTagSize];
    std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(bodySize), ciphertext.end(), tag);
    int len = 0;
    if (EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, nonce.data()) != 1) return Error("aead open");
    if (!aad.empty() && EVP_DecryptUpdate(d, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return Error("aead open");
    }
    int total = 0;
    if (bodySize > 0) {
        if (EVP_DecryptUpdate(d, out, &len, ciphertext.data(), static_cast<int>(bodySize)) != 1) {
            return Error("aead open");
        }
        total = len;
    }
    if (EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) return Error("aead open");
    if (EVP_DecryptFinal_ex(d, out + total, &len) != 1) return Error("message authentication failed");
    return {};
}

Bytes Aead::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
    Bytes out(plaintext.size() + kAeadTagSize);
    if (auto st = seal(nonce, aad, plaintext, out.data()); !st) throw std::runtime_error(st.error().message());
    return out;
}

Result<Bytes> Aead::open(ByteView nonce, ByteView aad, ByteView ciphertext) {
    if (ciphertext.size() < kAeadTagSize) return Error("message authentication failed");
    Bytes out(ciphertext.size() - kAeadTagSize);
    if (auto st = open(nonce, aad, ciphertext, out.data()); !st) return st.error();
    return out;
}

}  // namespace zelk::crypto
