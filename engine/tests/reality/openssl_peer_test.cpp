// The client against `openssl s_server -tls1_3`, an independent TLS 1.3 server, with the test
// build's pinned-certificate check standing in for the REALITY check. s_server sends two
// NewSessionTickets after the handshake, which the stream must drop.

#include <gtest/gtest.h>

#include "engine/src/reality/certificate_pin.h"
#include "engine/tests/reality/peer_fixture.h"

namespace zelk::engine::testing {
namespace {

using reality::Bytes;

// s_server -rev answers each line with the line reversed.
asio::awaitable<std::string> reversed_line(uint16_t port, std::string line) {
    auto stream = co_await connect_reality(port, reality_config(ServerKeys().public_base64, ""));
    if (!stream) co_return "handshake: " + stream.error().message();
    line += "\n";
    auto w = co_await (*stream)->write_all(reality::ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    if (!w) co_return "write: " + w.error().message();
    std::string got;
    Bytes buf(65535);
    while (got.find('\n') == std::string::npos) {
        auto r = co_await (*stream)->read_record(buf);
        if (!r) co_return "read: " + r.error().message();
        if (*r == 0) co_return "read: early end after " + got;
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    (*stream)->close();
    co_return got;
}

struct PinGuard {
    explicit PinGuard(std::optional<Bytes> pin) { reality::set_test_certificate_pin(std::move(pin)); }
    ~PinGuard() { reality::set_test_certificate_pin(std::nullopt); }
};

TEST(OpensslPeer, EverySuiteWithPinnedCertificate) {
    TempDir dir;
    const Bytes pin = make_test_certificate(dir.path());
    PinGuard guard(pin);
    for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
        SCOPED_TRACE(suite);
        auto server = start_openssl_server(dir.path(), {"-rev", "-naccept", "1", "-ciphersuites", suite});
        const auto got = run_coroutine<std::string>([&] { return reversed_line(server.port, "hello reality"); });
        EXPECT_EQ(got, "ytilaer olleh\n");
    }
}

// Without the pin the client runs the REALITY check, which an ordinary certificate fails.
TEST(OpensslPeer, OrdinaryCertificateFailsTheRealityCheck) {
    TempDir dir;
    make_test_certificate(dir.path());
    auto server = start_openssl_server(dir.path(), {"-rev", "-naccept", "1"});
    const auto got = run_coroutine<std::string>([&] { return reversed_line(server.port, "hello"); });
    EXPECT_EQ(got, "handshake: REALITY handshake failed: Bad server certificate: not an Ed25519 certificate");

    // Pinned to another certificate: refused as well.
    PinGuard guard(Bytes(32, 0x11));
    auto second = start_openssl_server(dir.path(), {"-rev", "-naccept", "1"});
    const auto again = run_coroutine<std::string>([&] { return reversed_line(second.port, "hello"); });
    EXPECT_EQ(again, "handshake: REALITY handshake failed: Bad server certificate: not the pinned certificate");
}

}  // namespace
}  // namespace zelk::engine::testing
