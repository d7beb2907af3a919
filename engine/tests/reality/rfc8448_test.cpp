// The handshake state machine driven with the records of RFC 8448 §3: the server's flight is
// opened, the RSA certificate (pinned) and its rsa_pss_rsae_sha256 CertificateVerify and the
// server Finished verify, and the client's Finished record comes out byte for byte.

#include <gtest/gtest.h>

#include <functional>

#include "engine/src/reality/certificate_pin.h"
#include "engine/src/reality/handshake_core.h"
#include "engine/tests/reality/rfc8448_trace.h"
#include "engine/tests/reality/test_hex.h"

namespace zelk::engine::reality {
namespace {

struct Trace {
    Trace() {
        const Bytes priv = unhex(rfc8448::kClientPrivateKey);
        std::copy(priv.begin(), priv.end(), private_key.begin());
        const auto digest = crypto::sha256(unhex(rfc8448::kServerCertificate));
        pin.assign(digest.begin(), digest.end());
    }
    ClientHandshakeCore core(ByteView certificate_pin) const {
        return ClientHandshakeCore(unhex(rfc8448::kClientHello), private_key, {}, pinned_certificate_check(certificate_pin));
    }
    crypto::X25519Key private_key{};
    Bytes pin;
    Bytes server_hello = unhex(rfc8448::kServerHelloRecord);
    Bytes flight = unhex(rfc8448::kServerFlightRecord);
};

Status feed(ClientHandshakeCore& core, Bytes record) {
    return core.on_record(record[0], std::span<uint8_t>(record).subspan(5));
}

TEST(Rfc8448Handshake, ClientFinishedMatchesTrace) {
    Trace t;
    auto core = t.core(t.pin);
    ASSERT_TRUE(feed(core, t.server_hello).ok());
    EXPECT_EQ(core.state(), ClientHandshakeCore::State::expect_encrypted_extensions);
    EXPECT_EQ(core.suite(), CipherSuite::Aes128GcmSha256);
    EXPECT_EQ(core.selected_version(), 0x0304);
    auto st = feed(core, t.flight);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(core.done());
    // ChangeCipherSpec, then the trace's protected Finished.
    EXPECT_EQ(tohex(core.client_flight()), std::string("140303000101") + rfc8448::kClientFinishedRecord);
    EXPECT_EQ(tohex(core.key_schedule().client_application_traffic_secret()), rfc8448::kClientApTraffic);
    EXPECT_EQ(tohex(core.key_schedule().server_application_traffic_secret()), rfc8448::kServerApTraffic);
}

// Every fault is fatal and leaves no client flight.
TEST(Rfc8448Handshake, FaultsFailClosed) {
    Trace t;
    struct Case {
        const char* name;
        std::function<void(Bytes& sh, Bytes& flight, Bytes& pin)> mutate;
        const char* message_start;
    };
    const std::vector<Case> cases = {
        {"certificate not pinned", [](Bytes&, Bytes&, Bytes& pin) { pin[0] ^= 1; },
         "Bad server certificate: not the pinned certificate"},
        {"flight corrupted", [](Bytes&, Bytes& f, Bytes&) { f[100] ^= 1; }, "Server handshake record: AEAD"},
        {"other cipher suite", [](Bytes& sh, Bytes&, Bytes&) { sh[5 + 4 + 2 + 32 + 1 + 1] = 0x04; },
         "Unsupported cipher suite 0x1304"},
        {"TLS 1.2 chosen", [](Bytes& sh, Bytes&, Bytes&) { sh[sh.size() - 1] = 0x03; }, "Server did not negotiate TLS 1.3"},
        {"alert instead of ServerHello", [](Bytes& sh, Bytes&, Bytes&) { sh = {21, 3, 3, 0, 2, 2, 40}; },
         "TLS Alert received: level=2, description=40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sh = t.server_hello, flight = t.flight, pin = t.pin;
        c.mutate(sh, flight, pin);
        auto core = t.core(pin);
        Status st = feed(core, sh);
        if (st.ok()) st = feed(core, flight);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message().rfind(c.message_start, 0), 0u) << st.error().message();
        EXPECT_FALSE(core.done());
        EXPECT_TRUE(core.client_flight().empty());
    }
}

}  // namespace
}  // namespace zelk::engine::reality
