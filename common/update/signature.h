#pragma once
// The detached manifest signature and the keys it is checked with. The update server signs the
// manifest's exact bytes with Ed25519; the updater and the app hold the same public key.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/base/result.h"
#include "common/crypto/crypto.h"

namespace zelk::update {

using PinDigest = std::array<uint8_t, 32>;

// The 64 signature bytes of a ".sig" body: after trimming white space, standard base64
// (line feeds and carriage returns inside are skipped) of exactly 64 bytes, or else hex of
// exactly 64 bytes with an optional lower-case "0x". Errors: "empty signature",
// "invalid signature encoding".
Result<crypto::Ed25519Signature> decodeSignature(std::string_view body);

// The 32-byte public key from its 44-character standard base64 form (trimmed first).
// Errors: "decode public key: ...", "unexpected public key size: N".
Result<crypto::Ed25519PublicKey> decodePublicKey(std::string_view base64Text);

// Plain Ed25519 over the manifest body exactly as received. Key and signature decoding errors
// pass through; a signature that does not verify gives "invalid manifest signature".
Status verifyManifestSignature(std::string_view manifestBody, std::string_view signatureBody,
                               std::string_view publicKeyBase64);

// The SHA-256 digest of the server certificate's SubjectPublicKeyInfo from its text form: an
// optional "sha256/" prefix, then base64 or else hex of 32 bytes. Error: "invalid pin format".
Result<PinDigest> decodePin(std::string_view text);

}  // namespace zelk::update
