// RealityStream's record layer against a server played by the test on the other end of a
// loopback connection, sealing with the same application secrets.

#include "engine/src/reality/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>

#include "engine/tests/reality/peer_fixture.h"
#include "engine/tests/reality/test_hex.h"

namespace zelk::engine::reality {
namespace {

using testing::run_coroutine;

struct Schedule {
    Schedule() {
        ks.derive_handshake_secrets(Bytes(32, 1), Bytes(32, 2));
        ks.derive_application_secrets(Bytes(32, 3));
    }
    KeySchedule ks{Hash::Sha256};
};

// Connects a stream to a raw server socket; the server writes `wire`, then closes its side.
// Gives the reads' outcomes joined: data as text, "<end>" for 0, or the error text. An error
// must be final: the client's socket is closed under the stream and it is read once more, which
// gives " (again)" when the same error comes back without the socket being touched, and
// " then " with what came instead otherwise.
asio::awaitable<std::string> read_all(Bytes wire, size_t buffer_size = 65535, const char* between_reads = "") {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex), server(ex);
    co_await client.async_connect(acceptor.local_endpoint(), kAsTuple);
    co_await acceptor.async_accept(server, kAsTuple);
    Schedule s;
    RealityStream stream(std::move(client), s.ks, CipherSuite::Aes128GcmSha256, {});
    co_await asio::async_write(server, asio::buffer(wire), kAsTuple);
    server.shutdown(tcp::socket::shutdown_send);
    std::string out;
    Bytes buf(buffer_size);
    for (int i = 0; i < 8; ++i) {
        if (i > 0) out += between_reads;
        auto r = co_await stream.read_record(buf);
        if (!r) {
            out += r.error().message();
            stream.socket().close();
            auto again = co_await stream.read_record(buf);
            if (!again && again.error().message() == r.error().message() &&
                io_error_kind(again.error()) == io_error_kind(r.error())) {
                co_return out + " (again)";
            }
            if (!again) co_return out + " then " + again.error().message();
            co_return out + " then " + std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*again));
        }
        if (*r == 0) co_return out + "<end>";
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
}

Bytes sealed(RecordCipher& server, uint8_t type, const std::string& data) {
    Bytes out;
    EXPECT_TRUE(server.seal(type, crypto::view(data), out).ok());
    return out;
}

TEST(RealityStream, ReadSideTable) {
    struct Case {
        const char* name;
        std::function<Bytes(RecordCipher&)> wire;
        const char* outcome;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"data then end",
         [&](RecordCipher& c) {
             return cat({sealed(c, 23, "ab"), sealed(c, 23, "cd")});
         },
         "abcd<end>"},
        {"ticket dropped",
         [&](RecordCipher& c) {
             return cat({sealed(c, 22, std::string("\x04\x00\x00\x02xy", 6)), sealed(c, 23, "ok")});
         },
         "ok<end>"},
        {"close_notify ends",
         [&](RecordCipher& c) {
             return cat({sealed(c, 23, "x"), sealed(c, 21, std::string("\x01\x00", 2)), sealed(c, 23, "late")});
         },
         "x<end>"},
        {"other alert", [&](RecordCipher& c) { return sealed(c, 21, std::string("\x02\x28", 2)); },
         "TLS Alert received (encrypted) (again)"},
        {"plaintext alert", [](RecordCipher&) { return Bytes{21, 3, 3, 0, 2, 2, 40}; },
         "TLS Alert received: level=2, description=40 (again)"},
        {"change cipher spec", [](RecordCipher&) { return Bytes{20, 3, 3, 0, 1, 1}; },
         "Unexpected TLS content type: 0x14 (again)"},
        {"record too large",
         [](RecordCipher&) {
             return Bytes{23, 3, 3, 0x41, 0x01};
         },
         "TLS record too large: 16641 bytes (again)"},
        {"end inside header",
         [](RecordCipher&) {
             return Bytes{23, 3, 3};
         },
         "<end>"},
        {"end inside body", [](RecordCipher&) { return Bytes{23, 3, 3, 0, 40, 1, 2}; }, "early eof (again)"},
        // A record inserted ahead of the genuine ones fails its tag; the genuine record after it
        // (sealed under the sequence number the client still expects) must not be taken.
        {"forged record, then a genuine one",
         [&](RecordCipher& c) {
             Bytes forged = sealed(c, 23, "evil");
             forged.back() ^= 1;
             Schedule s;
             c.rekey(s.ks.server_application_traffic_secret());
             return cat({forged, sealed(c, 23, "ok")});
         },
         "AEAD decryption failed: message authentication failed (again)"},
        {"malformed key update",
         [&](RecordCipher& c) {
             return cat({sealed(c, 22, std::string("\x18\x00\x00\x01\x02", 5)), sealed(c, 23, "late")});
         },
         "Malformed KeyUpdate (again)"},
        {"key update",
         [&](RecordCipher& c) {
             Bytes out = cat({sealed(c, 23, "a"), sealed(c, 22, std::string("\x18\x00\x00\x01\x00", 5))});
             Schedule s;
             c.rekey(next_traffic_secret(Hash::Sha256, s.ks.server_application_traffic_secret()));
             return cat({out, sealed(c, 23, "b")});
         },
         "ab<end>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule s;
        RecordCipher server(
            traffic_keys_from_secret(CipherSuite::Aes128GcmSha256, s.ks.server_application_traffic_secret()));
        Bytes wire = c.wire(server);
        EXPECT_EQ(run_coroutine<std::string>([&] { return read_all(wire); }), c.outcome);
    }
}

// A read takes every whole record already buffered, as far as the buffer goes, not one record a
// read: small records (a server that relays each packet alone) would each cost the caller a pass.
TEST(RealityStream, AReadTakesEveryBufferedRecordThatFits) {
    struct Case {
        const char* name;
        size_t buffer;
        const char* outcome;  // the reads' data, "|" between reads
    };
    const Case cases[] = {
        {"all fit", 65535, "abcdef|<end>"},
        {"the buffer fills within a record", 3, "abc|def|<end>"},
        {"the buffer fills at a record's end", 4, "abcd|ef|<end>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Schedule s;
        RecordCipher server(
            traffic_keys_from_secret(CipherSuite::Aes128GcmSha256, s.ks.server_application_traffic_secret()));
        Bytes wire;
        for (const char* part : {"ab", "cd", "ef"}) {
            const Bytes record = sealed(server, 23, part);
            wire.insert(wire.end(), record.begin(), record.end());
        }
        EXPECT_EQ(run_coroutine<std::string>([&] { return read_all(wire, c.buffer, "|"); }), c.outcome);
    }
    // Data before a fault comes first; the fault with the next read.
    Schedule s;
    RecordCipher server(traffic_keys_from_secret(CipherSuite::Aes128GcmSha256, s.ks.server_application_traffic_secret()));
    Bytes wire = sealed(server, 23, "ok");
    Bytes forged = sealed(server, 23, "evil");
    forged.back() ^= 1;
    wire.insert(wire.end(), forged.begin(), forged.end());
    EXPECT_EQ(run_coroutine<std::string>([&] { return read_all(wire, 65535, "|"); }),
              "ok|AEAD decryption failed: message authentication failed (again)");
}

// 40000 bytes go out as records of 16384, 16384 and 7232 bytes of data.
asio::awaitable<std::string> write_sizes() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ex), server(ex);
    co_await client.async_connect(acceptor.local_endpoint(), kAsTuple);
    co_await acceptor.async_accept(server, kAsTuple);
    Schedule s;
    RealityStream stream(std::move(client), s.ks, CipherSuite::Chacha20Poly1305Sha256, {});
    auto n = co_await stream.write_all(Bytes(40000, 7));
    auto zero = co_await stream.write_all(Bytes{});
    if (!n || *n != 40000 || !zero || *zero != 0) co_return "write_all result";
    stream.shutdown();
    RecordCipher opener(
        traffic_keys_from_secret(CipherSuite::Chacha20Poly1305Sha256, s.ks.client_application_traffic_secret()));
    std::string sizes;
    for (;;) {
        uint8_t header[5];
        auto [ec, got] = co_await asio::async_read(server, asio::buffer(header), kAsTuple);
        if (ec) break;
        Bytes body(get_u16(header + 3));
        co_await asio::async_read(server, asio::buffer(body), kAsTuple);
        auto opened = opener.open(ByteView(header, 5), body);
        if (!opened) co_return "open failed";
        sizes += std::to_string(opened->data.size()) + " ";
    }
    co_return sizes;
}

TEST(RealityStream, WritesRecordsOfAtMost16384Bytes) {
    EXPECT_EQ(run_coroutine<std::string>([] { return write_sizes(); }), "16384 16384 7232 ");
}

// Data given in pieces (packets where they lie, some end to end, an empty one) is sealed into
// the same records as the same bytes in one piece: records of 16384 bytes cut across pieces,
// the last one shorter, and not a byte of the wire different.
TEST(RealityStream, SealsPiecesAsTheirConcatenation) {
    Bytes first(3, 1), second(20000), third(21000);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < third.size(); ++i) third[i] = static_cast<uint8_t>(i * 13);
    Bytes whole = first;
    whole.insert(whole.end(), second.begin(), second.end());
    whole.insert(whole.end(), third.begin(), third.end());
    const ByteView pieces[] = {first, second, ByteView(third).first(0), ByteView(third).first(1000),
                               ByteView(third).subspan(1000)};
    const ByteView one[] = {whole};

    asio::io_context io;
    Schedule s;
    auto seal = [&](std::span<const ByteView> data) {
        RealityStream stream(tcp::socket(io), s.ks, CipherSuite::Aes128GcmSha256, {});
        WireBuffer out;
        EXPECT_TRUE(stream.seal_application_data(data, out).ok());
        return Bytes(out.bytes().begin(), out.bytes().end());
    };
    const Bytes gathered = seal(pieces);
    EXPECT_EQ(gathered, seal(one));

    RecordCipher opener(traffic_keys_from_secret(CipherSuite::Aes128GcmSha256, s.ks.client_application_traffic_secret()));
    Bytes opened_data;
    std::vector<size_t> sizes;
    for (size_t at = 0; at + 5 <= gathered.size();) {
        Bytes body(gathered.begin() + static_cast<std::ptrdiff_t>(at + 5),
                   gathered.begin() + static_cast<std::ptrdiff_t>(at + 5 + get_u16(&gathered[at + 3])));
        auto opened = opener.open(ByteView(&gathered[at], 5), body);
        ASSERT_TRUE(opened.ok());
        opened_data.insert(opened_data.end(), opened->data.begin(), opened->data.end());
        sizes.push_back(opened->data.size());
        at += 5 + body.size();
    }
    EXPECT_EQ(opened_data, whole);
    EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 8235}));
}

}  // namespace
}  // namespace zelk::engine::reality
