// libFuzzer target: the VLESS response header and the IP packet framing of what the server
// sends, read in pieces of the fuzzer's sizes (straight into the framer's buffer and fed from
// outside, as the client does). Every packet handed out must be as long as its IP header says,
// and the bytes handed out, with the response header, must be the bytes read, in order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/src/vless/packet_framer.h"

namespace {

size_t ip_length(std::span<const uint8_t> p) {
    if (p.empty()) return 0;
    if ((p[0] >> 4) == 4 && p.size() >= 4) return (size_t{p[2]} << 8) | p[3];
    if ((p[0] >> 4) == 6 && p.size() >= 6) return 40 + ((size_t{p[4]} << 8) | p[5]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zelk::engine::vless::PacketFramer;
    if (size < 2) return 0;
    // The first bytes choose the piece sizes; the rest is the stream from the server.
    const size_t piece = 1 + data[0] % 64;
    const bool direct = data[1] & 1;
    const std::span<const uint8_t> stream(data + 2, size - 2);

    PacketFramer framer;
    std::vector<uint8_t> out;
    size_t header = 0;
    if (stream.size() >= 2 && stream[0] == 0) header = std::min(stream.size(), size_t{2} + stream[1]);
    bool failed = false;
    for (size_t off = 0; off < stream.size() && !failed;) {
        const size_t n = std::min(piece, stream.size() - off);
        if (direct) {
            auto space = framer.prepare(n + 7);  // room to spare, as a socket read asks for
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(off), n, space.begin());
            framer.commit(n);
        } else {
            framer.feed(stream.subspan(off, n));
        }
        off += n;
        for (;;) {
            auto packet = framer.next_view();
            if (!packet) {
                failed = true;
                break;
            }
            if (!*packet) break;
            const auto p = **packet;
            if (p.size() != ip_length(p) || p.size() < 20) std::abort();
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    if (!failed) {
        // What came out is the stream after its response header, up to what is still incomplete.
        const auto after = stream.subspan(std::min(header, stream.size()));
        if (out.size() > after.size() || !std::equal(out.begin(), out.end(), after.begin())) std::abort();
    }
    return 0;
}
