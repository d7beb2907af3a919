#pragma once
// The server's proof of identity in the REALITY handshake. A REALITY server answers an
// authenticated ClientHello with one Ed25519 certificate whose signature field is
// HMAC-SHA512(AuthKey, its public key) instead of a signature; only a server holding the private
// key behind the configured public key can know AuthKey. Its CertificateVerify then proves that
// it holds the certificate's private key.

#include <memory>
#include <vector>

#include "common/base/result.h"
#include "engine/src/reality/bytes.h"

namespace zelk::engine::reality {

inline constexpr uint16_t kSchemeEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kSchemeRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kSchemeEd25519 = 0x0807;

// The parts of a DER X.509 certificate the checks look at.
struct CertificateParts {
    ByteView public_key_info;  // the whole SubjectPublicKeyInfo
    ByteView key_algorithm;    // the algorithm OID's value bytes
    ByteView public_key;       // the subjectPublicKey bits (no unused-bits byte)
    ByteView signature;        // the signatureValue bits (no unused-bits byte)
};
Result<CertificateParts> parse_certificate(ByteView der);

class ServerCertificateCheck {
public:
    virtual ~ServerCertificateCheck() = default;
    // The certificate list of the server's Certificate message, leaf first.
    virtual Status check_certificates(const std::vector<ByteView>& chain) = 0;
    // The CertificateVerify signature over content, with the accepted leaf's key.
    virtual Status verify_signature(uint16_t scheme, ByteView content, ByteView signature) = 0;
};

std::unique_ptr<ServerCertificateCheck> reality_certificate_check(ByteView auth_key);

// Test builds: the pinned check that replaces the REALITY check, when a test has set a pin.
// Product builds: always null.
std::unique_ptr<ServerCertificateCheck> certificate_check_override();

}  // namespace zelk::engine::reality
