#pragma once
// Test builds only (ZELK_TEST_BUILD): pins the certificate that replaces the REALITY check.

#include <optional>

#include <memory>

#include "engine/src/reality/certificate.h"

namespace zelk::engine::reality {

// While a pin is set, every handshake accepts exactly the certificate with this SHA-256 (and a
// CertificateVerify made with its key) instead of a REALITY certificate; nullopt clears it.
// A check that accepts exactly the certificate whose SHA-256 is pinned, for peers that speak
// plain TLS 1.3 (openssl s_server, v2ray's TLS inbound).
std::unique_ptr<ServerCertificateCheck> pinned_certificate_check(ByteView certificate_sha256);

void set_test_certificate_pin(std::optional<Bytes> certificate_sha256);

}  // namespace zelk::engine::reality
