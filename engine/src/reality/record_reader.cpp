#include "engine/src/reality/record_reader.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>

namespace zelk::engine::reality {
namespace {
// Room for several records of the largest size, so a fast peer is read in big pieces.
constexpr size_t kBufferSize = 4 * (kRecordHeaderSize + kMaxCiphertextFragment);
}  // namespace

RecordReader::RecordReader(Bytes initial) : buf_(std::max(kBufferSize, initial.size())) {
    std::copy(initial.begin(), initial.end(), buf_.begin());
    end_ = initial.size();
}

bool RecordReader::peek_header(uint8_t& type, size_t& length) const {
    if (buffered() < kRecordHeaderSize) return false;
    type = buf_[start_];
    length = get_u16(&buf_[start_ + 3]);
    return true;
}

std::optional<RawRecord> RecordReader::next_record() {
    uint8_t type = 0;
    size_t length = 0;
    if (!peek_header(type, length) || buffered() < kRecordHeaderSize + length) return std::nullopt;
    RawRecord r{ByteView(&buf_[start_], kRecordHeaderSize), std::span<uint8_t>(&buf_[start_ + kRecordHeaderSize], length)};
    start_ += kRecordHeaderSize + length;
    return r;
}

std::span<uint8_t> RecordReader::space() {
    if (start_ == end_) {
        start_ = end_ = 0;
    } else if (start_ > 0 && buf_.size() - end_ < kRecordHeaderSize + kMaxCiphertextFragment) {
        std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                  buf_.begin());
        end_ -= start_;
        start_ = 0;
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

asio::awaitable<std::tuple<error_code, size_t>> RecordReader::fill(tcp::socket& socket) {
    const auto room = space();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), kAsTuple);
    end_ += n;
    co_return std::tuple{ec, n};
}

std::tuple<error_code, size_t> RecordReader::fill_now(tcp::socket& socket) {
    const auto room = space();
    error_code ec;
    const size_t n = socket.read_some(asio::buffer(room.data(), room.size()), ec);
    end_ += n;
    return {ec, n};
}

Bytes RecordReader::take_rest() {
    Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    start_ = end_ = 0;
    return out;
}

}  // namespace zelk::engine::reality
