// Compiled into test builds only (ZELK_TEST_BUILD): lets the peer tests run the client against
// ordinary TLS 1.3 servers, whose certificates cannot pass the REALITY check.

#include <mutex>
#include <optional>

#include "common/crypto/crypto.h"
#include "engine/src/reality/certificate.h"
#include "engine/src/reality/certificate_pin.h"

namespace zelk::engine::reality {
namespace {

std::mutex g_pin_mutex;
std::optional<Bytes> g_pin;

class PinnedCheck final : public ServerCertificateCheck {
public:
    explicit PinnedCheck(ByteView pin) : pin_(pin.begin(), pin.end()) {}

    Status check_certificates(const std::vector<ByteView>& chain) override {
        if (chain.empty()) return Error("Bad server certificate: empty certificate list");
        const auto digest = crypto::sha256(chain[0]);
        if (!crypto::constantTimeEqual(digest, pin_)) return Error("Bad server certificate: not the pinned certificate");
        auto parts = parse_certificate(chain[0]);
        if (!parts) return parts.error();
        key_info_.assign(parts->public_key_info.begin(), parts->public_key_info.end());
        return {};
    }

    Status verify_signature(uint16_t scheme, ByteView content, ByteView signature) override {
        if (key_info_.empty()) return Error("CertificateVerify before an accepted certificate");
        crypto::SignatureScheme s{};
        switch (scheme) {
        case kSchemeEcdsaSecp256r1Sha256: s = crypto::SignatureScheme::EcdsaSecp256r1Sha256; break;
        case kSchemeRsaPssRsaeSha256: s = crypto::SignatureScheme::RsaPssRsaeSha256; break;
        case kSchemeEd25519: s = crypto::SignatureScheme::Ed25519; break;
        default: return Error("Unexpected CertificateVerify scheme");
        }
        if (!crypto::verifyWithPublicKeyInfo(s, key_info_, content, signature)) {
            return Error("CertificateVerify signature is invalid");
        }
        return {};
    }

private:
    Bytes pin_;
    Bytes key_info_;
};

}  // namespace

std::unique_ptr<ServerCertificateCheck> pinned_certificate_check(ByteView certificate_sha256) {
    return std::make_unique<PinnedCheck>(certificate_sha256);
}

void set_test_certificate_pin(std::optional<Bytes> certificate_sha256) {
    std::lock_guard lock(g_pin_mutex);
    g_pin = std::move(certificate_sha256);
}

std::unique_ptr<ServerCertificateCheck> certificate_check_override() {
    std::lock_guard lock(g_pin_mutex);
    if (!g_pin) return nullptr;
    return pinned_certificate_check(*g_pin);
}

}  // namespace zelk::engine::reality
