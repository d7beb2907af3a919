// libFuzzer target: the REALITY stream's record reader once the handshake is done, against a
// server whose bytes are the fuzzer's. The harness holds the server's application keys, so it can
// seal what the fuzzer writes (application data, post-handshake messages, alerts) as well as put
// raw bytes on the wire; the stream reads over one end of a socket pair.
//
// Input: read size (2 bytes), then steps until the input ends:
//   0 raw bytes           2-byte length, bytes
//   1 sealed record       inner type, 2-byte length, content
//   2 KeyUpdate           request flag (the harness moves to its next keys after it)
//   3 NewSessionTicket    1-byte length, body
// What the stream hands out must be a prefix of the application data the harness sealed: a
// record it did not seal can never pass.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "engine/fuzz/fuzz_input.h"
#include "engine/src/reality/key_schedule.h"
#include "engine/src/reality/record.h"
#include "engine/src/reality/stream.h"

namespace {

using namespace zelk;
using namespace zelk::engine::reality;

using engine::fuzz::Input;

struct Secrets {
    Secrets() {
        ks.derive_handshake_secrets(Bytes(32, 1), Bytes(32, 2));
        ks.derive_application_secrets(Bytes(32, 3));
    }
    KeySchedule ks{crypto::Hash::Sha256};
};

asio::awaitable<void> read_side(RealityStream& stream, size_t read_size, const Bytes& sealed_data, bool& bad) {
    Bytes got;
    Bytes buffer(std::max<size_t>(1, read_size));
    for (int i = 0; i < 256; ++i) {
        auto r = co_await stream.read_record(buffer);
        if (!r || *r == 0) break;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    if (got.size() > sealed_data.size() || !std::equal(got.begin(), got.end(), sealed_data.begin())) bad = true;
    // A write after the reads: answers a KeyUpdate the server asked for.
    const Bytes data = {'o', 'k'};
    (void)co_await stream.write_all(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Secrets secrets;
    Input in(data, size);
    const size_t read_size = in.u16();
    const CipherSuite suite = CipherSuite::Aes128GcmSha256;
    Bytes server_secret = secrets.ks.server_application_traffic_secret();
    RecordCipher sealer(traffic_keys_from_secret(suite, server_secret));

    Bytes wire;
    Bytes sealed_data;  // the application data the harness sealed, in order
    while (!in.empty() && wire.size() < (64 << 10)) {
        switch (in.u8() % 4) {
        case 0: {
            const ByteView raw = in.bytes(in.u16());
            wire.insert(wire.end(), raw.begin(), raw.end());
            break;
        }
        case 1: {
            const uint8_t inner = in.u8();
            const ByteView content = in.bytes(std::min<size_t>(in.u16(), kMaxPlaintextFragment));
            (void)sealer.seal(inner, content, wire);
            // The type a receiver reads (RFC 8446 §5.4): the last non-zero byte of content and
            // inner type together, zeros after it being padding; with inner type 0 that byte
            // lies in the content.
            ByteView data = content;
            uint8_t type = inner;
            if (type == 0) {
                while (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
                if (!data.empty()) {
                    type = data.back();
                    data = data.first(data.size() - 1);
                }
            }
            if (type == kContentApplicationData) sealed_data.insert(sealed_data.end(), data.begin(), data.end());
            break;
        }
        case 2: {
            const Bytes message = {24, 0, 0, 1, static_cast<uint8_t>(in.u8() & 1)};
            (void)sealer.seal(kContentHandshake, message, wire);
            server_secret = next_traffic_secret(crypto::Hash::Sha256, server_secret);
            sealer.rekey(server_secret);
            break;
        }
        case 3: {
            const ByteView body = in.bytes(in.u8());
            Bytes message = {4, 0, 0, static_cast<uint8_t>(body.size())};
            message.insert(message.end(), body.begin(), body.end());
            (void)sealer.seal(kContentHandshake, message, wire);
            break;
        }
        }
    }

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The peer's side: everything at once, then the end of its sending.
    size_t off = 0;
    while (off < wire.size()) {
        const ssize_t n = ::write(fds[1], wire.data() + off, wire.size() - off);
        if (n <= 0) std::abort();
        off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    asio::io_context io;
    tcp::socket socket(io);
    error_code ec;
    socket.assign(tcp::v4(), fds[0], ec);
    if (ec) std::abort();
    bool bad = false;
    {
        RealityStream stream(std::move(socket), secrets.ks, suite, {});
        asio::co_spawn(io, read_side(stream, read_size, sealed_data, bad), asio::detached);
        io.run();
    }
    ::close(fds[1]);
    if (bad) std::abort();
    return 0;
}
