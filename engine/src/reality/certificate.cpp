#include "engine/src/reality/certificate.h"

#include <algorithm>
#include <array>

#include "common/crypto/crypto.h"

namespace zelk::engine::reality {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagExplicitVersion = 0xA0;
constexpr std::array<uint8_t, 3> kOidEd25519 = {0x2B, 0x65, 0x70};  // 1.3.101.112

// One DER element: tag, definite length (at most 3 length bytes), value.
struct Der {
    uint8_t tag = 0;
    ByteView value;
    ByteView whole;
};

bool read_der(ByteReader& r, Der& out) {
    const ByteView start = r.rest();
    uint8_t tag = 0, first = 0;
    if (!r.u8(tag) || (tag & 0x1F) == 0x1F || !r.u8(first)) return false;
    size_t len = first;
    if (first & 0x80) {
        const int n = first & 0x7F;
        if (n < 1 || n > 3) return false;
        len = 0;
        for (int i = 0; i < n; ++i) {
            uint8_t b = 0;
            if (!r.u8(b)) return false;
            len = (len << 8) | b;
        }
    }
    if (!r.bytes(len, out.value)) return false;
    out.tag = tag;
    out.whole = start.first(start.size() - r.remaining());
    return true;
}

bool expect(ByteReader& r, uint8_t tag, Der& out) { return read_der(r, out) && out.tag == tag; }

// A BIT STRING's bits, which must fill whole bytes.
bool whole_bits(const Der& d, ByteView& bits) {
    if (d.value.empty() || d.value[0] != 0) return false;
    bits = d.value.subspan(1);
    return true;
}

Error bad_certificate(const char* why) { return Error(std::string("Bad server certificate: ") + why); }

class RealityCheck final : public ServerCertificateCheck {
public:
    explicit RealityCheck(ByteView auth_key) : auth_key_(auth_key.begin(), auth_key.end()) {}
    ~RealityCheck() override { crypto::wipe(auth_key_); }

    Status check_certificates(const std::vector<ByteView>& chain) override {
        if (chain.size() != 1) return bad_certificate("expected exactly one certificate");
        auto parts = parse_certificate(chain[0]);
        if (!parts) return parts.error();
        if (!std::equal(parts->key_algorithm.begin(), parts->key_algorithm.end(), kOidEd25519.begin(), kOidEd25519.end()) ||
            parts->public_key.size() != key_.size()) {
            return bad_certificate("not an Ed25519 certificate");
        }
        const Bytes expected = crypto::hmac(crypto::Hash::Sha512, auth_key_, parts->public_key);
        if (!crypto::constantTimeEqual(expected, parts->signature)) {
            return bad_certificate("not issued for this connection");
        }
        std::copy(parts->public_key.begin(), parts->public_key.end(), key_.begin());
        accepted_ = true;
        return {};
    }

    Status verify_signature(uint16_t scheme, ByteView content, ByteView signature) override {
        if (!accepted_) return Error("CertificateVerify before an accepted certificate");
        if (scheme != kSchemeEd25519) return Error("Unexpected CertificateVerify scheme");
        if (!crypto::ed25519Verify(key_, content, signature)) return Error("CertificateVerify signature is invalid");
        return {};
    }

private:
    Bytes auth_key_;
    crypto::Ed25519PublicKey key_{};
    bool accepted_ = false;
};

}  // namespace

Result<CertificateParts> parse_certificate(ByteView der) {
    ByteReader top(der);
    Der cert, tbs, sig_alg, sig;
    if (!expect(top, kTagSequence, cert) || !top.empty()) return bad_certificate("malformed");
    ByteReader c(cert.value);
    if (!expect(c, kTagSequence, tbs) || !expect(c, kTagSequence, sig_alg) || !expect(c, kTagBitString, sig) || !c.empty()) {
        return bad_certificate("malformed");
    }
    // tbsCertificate: [0] version, serial, signature, issuer, validity, subject, subjectPublicKeyInfo, ...
    ByteReader t(tbs.value);
    Der field;
    if (!read_der(t, field)) return bad_certificate("malformed");
    if (field.tag == kTagExplicitVersion && !read_der(t, field)) return bad_certificate("malformed");
    for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
        if (!read_der(t, field)) return bad_certificate("malformed");
    }
    Der spki, alg, oid, key;
    if (!expect(t, kTagSequence, spki)) return bad_certificate("malformed");
    ByteReader s(spki.value);
    if (!expect(s, kTagSequence, alg) || !expect(s, kTagBitString, key) || !s.empty()) {
        return bad_certificate("malformed");
    }
    ByteReader a(alg.value);
    if (!expect(a, kTagOid, oid)) return bad_certificate("malformed");
    CertificateParts parts;
    parts.public_key_info = spki.whole;
    parts.key_algorithm = oid.value;
    if (!whole_bits(key, parts.public_key) || !whole_bits(sig, parts.signature)) return bad_certificate("malformed");
    return parts;
}

std::unique_ptr<ServerCertificateCheck> reality_certificate_check(ByteView auth_key) {
    return std::make_unique<RealityCheck>(auth_key);
}

}  // namespace zelk::engine::reality
