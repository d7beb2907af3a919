// The client against the REALITY test peer (engine/tests/reality/peers/reality_peer.py): every
// shape of server flight the peer can send, post-handshake messages, and the servers that must
// be refused with nothing sent.

#include <gtest/gtest.h>

#include "engine/tests/reality/peer_fixture.h"

namespace zelk::engine::testing {
namespace {

using reality::Bytes;

Bytes pattern(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

// Sends payload in two halves, reading each echo back before the next half, so a KeyUpdate the
// server asks for in between is answered before the second half.
asio::awaitable<std::string> echo_through(uint16_t port, RealityConfig config, Bytes payload) {
    auto stream = co_await connect_reality(port, config);
    if (!stream) co_return "handshake: " + stream.error().message();
    Bytes echoed;
    const size_t half = payload.size() / 2;
    for (auto part : {reality::ByteView(payload).first(half), reality::ByteView(payload).subspan(half)}) {
        auto w = co_await (*stream)->write_all(part);
        if (!w) co_return "write: " + w.error().message();
        const size_t want = echoed.size() + part.size();
        Bytes buf(65535);
        while (echoed.size() < want) {
            auto r = co_await (*stream)->read_record(buf);
            if (!r) co_return "read: " + r.error().message();
            if (*r == 0) co_return "read: early end";
            echoed.insert(echoed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
        }
    }
    (*stream)->shutdown();
    co_return echoed == payload ? "echoed" : "echo differs";
}

// Writes down the steps the handshake reports, one word each; the server's records as one "record".
class StepRecorder final : public reality::HandshakeObserver {
public:
    std::string steps;

    void handshake_started() override { add("started"); }
    void building_client_hello() override { add("building"); }
    void client_hello_sent(size_t body_length) override { add("hello-sent:" + std::to_string(body_length)); }
    void waiting_for_server_hello() override { add("waiting"); }
    void server_hello_parsed(const reality::ServerHelloSeen& seen) override {
        add("server-hello:" + reality::hex4(seen.selected_version) + "/" + reality::hex4(seen.cipher_suite));
    }
    void handshake_keys_derived() override { add("keys"); }
    void server_record(uint8_t, size_t) override {
        if (!steps.ends_with(" record")) add("record");
    }
    void server_verified(size_t records, size_t) override { add("verified:" + std::to_string(records)); }
    void sending_client_finished() override { add("sending-finished"); }
    void client_finished_sent() override { add("finished-sent"); }
    void handshake_completed(std::chrono::milliseconds) override { add("completed"); }

private:
    void add(const std::string& step) { steps += steps.empty() ? step : " " + step; }
};

// The handshake reports its steps in order to the observer it was given, and a server that
// does not prove itself is never reported as verified.
TEST(RealityPeer, ObserverHearsEachStep) {
    const ServerKeys keys, other_keys;
    {
        RealityPeer peer(keys, "0123abcd", {});
        auto recorder = std::make_shared<StepRecorder>();
        auto outcome = run_coroutine<VpnResult<std::unique_ptr<reality::RealityStream>>>(
            [&] { return connect_reality(peer.port, reality_config(keys.public_base64, "0123abcd"), recorder); });
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        (*outcome)->shutdown();
        // A ClientHello body of 237 bytes with an 11-byte server name, 241 with "www.example.com".
        EXPECT_EQ(recorder->steps,
                  "started building hello-sent:241 waiting server-hello:0304/1301 keys record verified:4 "
                  "sending-finished finished-sent completed");
    }
    {
        RealityPeer peer(keys, "0123abcd", {});
        auto recorder = std::make_shared<StepRecorder>();
        auto outcome = run_coroutine<VpnResult<std::unique_ptr<reality::RealityStream>>>(
            [&] { return connect_reality(peer.port, reality_config(other_keys.public_base64, "0123abcd"), recorder); });
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(recorder->steps.find("verified"), std::string::npos) << recorder->steps;
        EXPECT_EQ(recorder->steps.find("completed"), std::string::npos) << recorder->steps;
    }
}

TEST(RealityPeer, HandshakeShapesAndPostHandshakeMessages) {
    const ServerKeys keys;
    const std::vector<std::vector<std::string>> shapes = {
        {},
        {"--merge-flight"},
        {"--pad"},
        {"--merge-flight", "--pad"},
        {"--suite", "1302"},
        {"--suite", "1303", "--pad"},
        {"--ticket"},
        {"--key-update"},
        {"--suite", "1302", "--ticket", "--key-update"},
    };
    const Bytes payload = pattern(100000);
    for (const auto& options : shapes) {
        std::string name;
        for (const auto& o : options) name += o + " ";
        SCOPED_TRACE(name);
        RealityPeer peer(keys, "0123abcd", options);
        const auto outcome = run_coroutine<std::string>(
            [&] { return echo_through(peer.port, reality_config(keys.public_base64, "0123abcd"), payload); });
        EXPECT_EQ(outcome, "echoed");
        EXPECT_EQ(peer.result(), "auth=ok app_bytes=100000 uuid=");
    }
}

// Each of these servers is refused during the handshake: the client sends nothing after its
// ClientHello, so the peer (or the camouflage target behind it) sees 0 application bytes.
TEST(RealityPeer, UnprovenServersGetNothing) {
    const ServerKeys keys, other_keys;
    TempDir dir;
    make_test_certificate(dir.path());
    auto camouflage = start_openssl_server(dir.path(), {"-naccept", "1"});
    struct Case {
        const char* name;
        std::string public_key;
        std::string short_id;
        std::vector<std::string> options;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"wrong public key", other_keys.public_base64, "0123abcd", {}, "auth=refused app_bytes=0 uuid="},
        {"wrong short id", keys.public_base64, "0123abce", {}, "auth=refused app_bytes=0 uuid="},
        {"forwarded to camouflage target",
         other_keys.public_base64,
         "0123abcd",
         {"--camouflage", "127.0.0.1:" + std::to_string(camouflage.port)},
         "auth=refused app_bytes=0 uuid="},
        {"certificate not made with AuthKey",
         keys.public_base64,
         "0123abcd",
         {"--forge-certificate"},
         "auth=closed app_bytes=0 uuid="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealityPeer peer(keys, "0123abcd", c.options);
        auto outcome = run_coroutine<VpnResult<std::unique_ptr<reality::RealityStream>>>(
            [&] { return connect_reality(peer.port, reality_config(c.public_key, c.short_id)); });
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(peer.result(), c.result);
    }
}

}  // namespace
}  // namespace zelk::engine::testing
