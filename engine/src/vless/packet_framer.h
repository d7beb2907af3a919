#pragma once
// Cuts the byte stream from the server into IP packets: first the VLESS response header
// (version, addons length, addons) is read and dropped, then each packet is as long as its IP
// header says (IPv4 total length; IPv6 payload length + 40).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/base/result.h"

namespace zelk::engine::vless {

class PacketFramer {
public:
    // Appends what was read from the server.
    void feed(std::span<const uint8_t> data);
    // The next whole packet, if buffered; an error when the stream cannot be IP packets.
    Result<std::optional<std::vector<uint8_t>>> next_packet();
    // The same as a view into the buffer, valid until the next prepare() or feed().
    Result<std::optional<std::span<const uint8_t>>> next_view();
    // Space to read into directly, and how much of it was filled.
    std::span<uint8_t> prepare(size_t size);
    void commit(size_t n);

private:
    std::vector<uint8_t> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool header_done_ = false;
};

}  // namespace zelk::engine::vless
