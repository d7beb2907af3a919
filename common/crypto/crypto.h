#pragma once
// The cryptographic primitives of the system, on OpenSSL's libcrypto. Nothing outside this
// library includes an OpenSSL header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Status randomBytes(std::span<uint8_t> out);

enum class Hash { Sha256, Sha384, Sha512 };
size_t hashSize(Hash h);

Bytes digest(Hash h, ByteView data);
std::array<uint8_t, 32> sha256(ByteView data);

// Incremental hash whose running value can be read without ending it (a TLS transcript).
class HashContext {
public:
    explicit HashContext(Hash h);
    ~HashContext();
    HashContext(const HashContext& other);
    HashContext& operator=(const HashContext&) = delete;
    void update(ByteView data);
    // The digest of everything so far; the context keeps accepting data.
    Bytes peek() const;
    Hash hash() const { return hash_; }

private:
    Hash hash_;
    void* ctx_;  // EVP_MD_CTX
};

Bytes hmac(Hash h, ByteView key, ByteView data);
Bytes hkdfExtract(Hash h, ByteView salt, ByteView ikm);
Bytes hkdfExpand(Hash h, ByteView prk, ByteView info, size_t length);
Bytes hkdf(Hash h, ByteView ikm, ByteView salt, ByteView info, size_t length);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(ByteView a, ByteView b);
// Overwrites the buffer in a way the compiler keeps.
void wipe(std::span<uint8_t> data);

// X25519 (RFC 7748).
using X25519Key = std::array<uint8_t, 32>;
X25519Key x25519PublicFromPrivate(const X25519Key& privateKey);
// Fails for an all-zero shared secret (a low-order peer key).
Result<X25519Key> x25519(const X25519Key& privateKey, const X25519Key& peerPublic);

// Ed25519 (RFC 8032).
using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Seed = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
bool ed25519Verify(const Ed25519PublicKey& publicKey, ByteView message, ByteView signature);
Ed25519PublicKey ed25519PublicFromSeed(const Ed25519Seed& seed);
Ed25519Signature ed25519Sign(const Ed25519Seed& seed, ByteView message);

// Signature check with a key given as a DER SubjectPublicKeyInfo (the key of an X.509
// certificate), for three TLS 1.3 signature schemes (RFC 8446 §4.2.3). False for a key of another
// type than the scheme names.
enum class SignatureScheme { EcdsaSecp256r1Sha256, RsaPssRsaeSha256, Ed25519 };
bool verifyWithPublicKeyInfo(SignatureScheme scheme, ByteView publicKeyInfo, ByteView message, ByteView signature);

// AEAD with a fixed key: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305; 12-byte nonces,
// 16-byte tags appended to the ciphertext. One object keeps its cipher context, so a record
// layer seals and opens without setting the key up each time. Not safe for concurrent use.
enum class AeadAlg { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
size_t aeadKeySize(AeadAlg alg);
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAeadNonceSize = 12;

class Aead {
public:
    // The key must have aeadKeySize(alg) bytes.
    Aead(AeadAlg alg, ByteView key);
    ~Aead();
    Aead(const Aead&) = delete;
    Aead& operator=(const Aead&) = delete;

    // out receives plaintext.size() + 16 bytes. in and out may be the same buffer.
    Status seal(ByteView nonce, ByteView aad, ByteView plaintext, uint8_t* out);
    // The seal of the pieces' concatenation, read where they lie (a record gathered from
    // packets): out receives their total size + 16 bytes and overlaps none of them.
    Status sealGathered(ByteView nonce, ByteView aad, std::span<const ByteView> plaintext, uint8_t* out);
    // out receives ciphertext.size() - 16 bytes; fails when the tag does not match.
    Status open(ByteView nonce, ByteView aad, ByteView ciphertext, uint8_t* out);

    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext);
    Result<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertext);

private:
    AeadAlg alg_;
    void* enc_;  // EVP_CIPHER_CTX with the key set for sealing
    void* dec_;  // and one for opening
};

}  // namespace zelk::crypto
