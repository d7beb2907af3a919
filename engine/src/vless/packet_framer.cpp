/*
 * Buffers bytes from the server and cuts them into whole IP packets. buf_ holds unread bytes
 * between start_ and end_. prepare and commit let a read land in the buffer directly, and feed
 * copies into it. next_view first drops the VLESS response header once, then returns one packet
 * per call as soon as all of its bytes are present. An incomplete packet leaves the buffer
 * unchanged.
 */
#include "engine/src/vless/packet_framer.h"

#include <algorithm>

namespace zelk::engine::vless {

std::span<uint8_t> PacketFramer::prepare(size_t size) {
    // An empty buffer restarts at offset 0, so a steady stream reuses the front instead of
    // growing.
    if (start_ == end_) start_ = end_ = 0;
    if (buf_.size() - end_ < size) {
        // Unread bytes move to the front only when the tail is short. Example: size 4096, start_
        // 4000, end_ 4096, asking 200 moves 96 bytes and leaves 4000 free. This moves or grows the
        // storage, which is why earlier views end at prepare.
        if (start_ > 0) {
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                      buf_.begin());
            end_ -= start_;
            start_ = 0;
        }
        if (buf_.size() - end_ < size) buf_.resize(end_ + size);
    }
    return {buf_.data() + end_, size};
}

// n must not exceed the size just given to prepare.
void PacketFramer::commit(size_t n) { end_ += n; }

void PacketFramer::feed(std::span<const uint8_t> data) {
    auto space = prepare(data.size());
    std::copy(data.begin(), data.end(), space.begin());
    commit(data.size());
}

Result<std::optional<std::vector<uint8_t>>> PacketFramer::next_packet() {
    auto view = next_view();
    if (!view) return std::move(view).error();
    if (!*view) return std::optional<std::vector<uint8_t>>{};
    return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>((*view)->begin(), (*view)->end()));
}

Result<std::optional<std::span<const uint8_t>>> PacketFramer::next_view() {
    using View = std::optional<std::span<const uint8_t>>;
    const uint8_t* p = buf_.data() + start_;
    size_t have = end_ - start_;
    if (!header_done_) {
        if (have < 2) return View{};
        // The response header is version 0, an addons length byte and that many addon bytes: 00 00
        // is two bytes, and 00 03 followed by three addon bytes is five.
        if (p[0] != 0) return Error("Unexpected VLESS response version " + std::to_string(p[0]));
        const size_t header = 2 + p[1];
        if (have < header) return View{};
        start_ += header;
        p += header;
        have -= header;
        header_done_ = true;
    }
    if (have < 1) return View{};
    size_t length = 0;
    const int version = p[0] >> 4;
    if (version == 4) {
        if (have < 4) return View{};
        // IPv4 total length is bytes 2-3, big-endian: 0x00 0x54 gives 84. Below 20 cannot hold the
        // IPv4 header.
        length = (static_cast<size_t>(p[2]) << 8) | p[3];
        if (length < 20) return Error("Invalid IPv4 packet length " + std::to_string(length));
    } else if (version == 6) {
        if (have < 6) return View{};
        // IPv6 payload length excludes the 40-byte fixed header: a payload of 0x0010 makes a
        // 56-byte packet.
        length = 40 + ((static_cast<size_t>(p[4]) << 8) | p[5]);
    } else {
        return Error("Stream does not hold an IP packet (version " + std::to_string(version) + ")");
    }
    if (have < length) return View{};
    start_ += length;
    return View(std::span<const uint8_t>(p, length));
}

}  // namespace zelk::engine::vless
