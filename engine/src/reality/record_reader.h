#pragma once
// Reads TLS records from a socket through one buffer that outlives each read: a read that is
// cancelled (its deadline passed) loses no bytes, and bytes read past the handshake carry over
// into the stream.

#include <cstdint>
#include <optional>

#include "engine/src/reality/async_io.h"
#include "engine/src/reality/bytes.h"
#include "engine/src/reality/record.h"

namespace zelk::engine::reality {

struct RawRecord {
    ByteView header;          // the 5 header bytes as received
    std::span<uint8_t> body;  // the fragment, writable so it can be opened in place
};

class RecordReader {
public:
    explicit RecordReader(Bytes initial = {});

    // Bytes buffered and not yet taken.
    size_t buffered() const { return end_ - start_; }
    // The header of the next record, once its 5 bytes are buffered.
    bool peek_header(uint8_t& type, size_t& length) const;
    // The next whole record, if buffered; it stays valid until the next fill().
    std::optional<RawRecord> next_record();
    // Reads once from the socket into the buffer.
    asio::awaitable<std::tuple<error_code, size_t>> fill(tcp::socket& socket);
    // What a socket in non-blocking mode holds already; would_block when it holds nothing.
    std::tuple<error_code, size_t> fill_now(tcp::socket& socket);
    // Whatever is buffered, taken out.
    Bytes take_rest();

private:
    // Room at the end of the buffer for the next read.
    std::span<uint8_t> space();

    Bytes buf_;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace zelk::engine::reality
