#include "engine/src/reality/stream.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/reality/io_error.h"

namespace zelk::engine::reality {
namespace {

constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
// Records sealed per socket write when the caller hands over a large buffer.
constexpr size_t kRecordsPerWrite = 4;

}  // namespace

RealityStream::RealityStream(tcp::socket socket, const KeySchedule& schedule, CipherSuite suite, Bytes buffered)
    : socket_(std::move(socket)),
      hash_(schedule.hash()),
      client_(traffic_keys_from_secret(suite, schedule.client_application_traffic_secret())),
      server_(traffic_keys_from_secret(suite, schedule.server_application_traffic_secret())),
      client_secret_(schedule.client_application_traffic_secret()),
      server_secret_(schedule.server_application_traffic_secret()),
      reader_(std::move(buffered)) {
    error_code ignored;
    socket_.non_blocking(true, ignored);
}

RealityStream::~RealityStream() {
    crypto::wipe(client_secret_);
    crypto::wipe(server_secret_);
}

Status RealityStream::seal_key_update_locked(WireBuffer& out) {
    // KeyUpdate(update_not_requested), sealed under the old keys; then the next keys.
    const uint8_t message[] = {kKeyUpdate, 0, 0, 1, 0};
    const ByteView pieces[] = {message};
    if (auto st = client_.seal_gathered(kContentHandshake, pieces, out); !st) return st;
    Bytes next = next_traffic_secret(hash_, client_secret_);
    crypto::wipe(client_secret_);
    client_secret_ = std::move(next);
    client_.rekey(client_secret_);
    key_update_requested_ = false;
    return {};
}

Status RealityStream::seal_application_data(std::span<const ByteView> pieces, WireBuffer& out) {
    std::lock_guard lock(cipher_mutex_);
    // The server asked for new keys: answer before the next application data.
    if (key_update_requested_) {
        if (auto st = seal_key_update_locked(out); !st) return st;
    }
    record_pieces_.clear();
    size_t in_record = 0;
    auto seal_record = [&] {
        auto st = client_.seal_gathered(kContentApplicationData, record_pieces_, out);
        record_pieces_.clear();
        in_record = 0;
        return st;
    };
    for (ByteView piece : pieces) {
        while (!piece.empty()) {
            const ByteView part = piece.first(std::min(piece.size(), kMaxPlaintextFragment - in_record));
            // Pieces that lie end to end (packets drained from one ring buffer) are sealed as one.
            if (!record_pieces_.empty() && record_pieces_.back().data() + record_pieces_.back().size() == part.data()) {
                record_pieces_.back() = ByteView(record_pieces_.back().data(), record_pieces_.back().size() + part.size());
            } else {
                record_pieces_.push_back(part);
            }
            in_record += part.size();
            piece = piece.subspan(part.size());
            if (in_record == kMaxPlaintextFragment) {
                if (auto st = seal_record(); !st) return st;
            }
        }
    }
    if (in_record > 0) return seal_record();
    return {};
}

asio::awaitable<Result<size_t>> RealityStream::write_all(ByteView data) {
    for (size_t offset = 0; offset < data.size();) {
        const size_t n = std::min(kRecordsPerWrite * kMaxPlaintextFragment, data.size() - offset);
        write_buffer_.clear();
        const ByteView pieces[] = {data.subspan(offset, n)};
        if (auto st = seal_application_data(pieces, write_buffer_); !st) co_return st.error();
        offset += n;
        // Whatever the socket takes now needs no wait.
        error_code ec;
        const size_t done = write_now(socket_, write_buffer_.bytes(), ec);
        if (would_block(ec)) {
            const auto rest = write_buffer_.bytes().subspan(done);
            auto [wec, written] = co_await asio::async_write(socket_, asio::buffer(rest.data(), rest.size()), kAsTuple);
            ec = wec;
        }
        if (ec) co_return io_error_from(ec);
    }
    co_return data.size();
}

Result<size_t> RealityStream::end_read_side(Error error) {
    read_ended_ = true;
    read_error_ = std::move(error);
    return Result<size_t>(*read_error_);
}

std::optional<Result<size_t>> RealityStream::take_buffered(std::span<uint8_t> buffer) {
    // Every whole record already buffered goes into buffer while it has room, not one record
    // per read: a peer that seals each small write alone (a server relaying TCP ACKs packet by
    // packet) would otherwise cost the caller one pass of its loop per record. What goes wrong
    // after some data was taken waits for the next read, and that data comes first.
    size_t taken = 0;
    auto outcome = [&](Result<size_t> end) { return taken > 0 ? Result<size_t>(taken) : std::move(end); };
    for (;;) {
        if (!pending_.empty()) {
            const size_t n = std::min(buffer.size() - taken, pending_.size());
            std::copy_n(pending_.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(taken));
            pending_ = pending_.subspan(n);
            taken += n;
            if (taken == buffer.size()) return Result<size_t>(taken);
            continue;
        }
        if (read_ended_) {
            if (read_error_) return outcome(Result<size_t>(*read_error_));
            return outcome(Result<size_t>(size_t{0}));
        }
        uint8_t type = 0;
        size_t length = 0;
        if (!reader_.peek_header(type, length)) {
            if (taken > 0) return Result<size_t>(taken);
            return std::nullopt;
        }
        // A header no peer of ours may send ends the read side: the record cannot be skipped, so
        // nothing after it can be read.
        if (type == kContentApplicationData && length > kMaxCiphertextFragment) {
            return outcome(end_read_side(
                io_error(IoErrorKind::InvalidData, "TLS record too large: " + std::to_string(length) + " bytes")));
        }
        if (type != kContentApplicationData && type != kContentAlert) {
            return outcome(
                end_read_side(io_error(IoErrorKind::InvalidData, "Unexpected TLS content type: 0x" + hex2(type))));
        }
        auto record = reader_.next_record();
        if (!record) {
            if (taken > 0) return Result<size_t>(taken);
            return std::nullopt;
        }
        if (type == kContentAlert) {
            const auto b = record->body;
            return outcome(end_read_side(io_error(IoErrorKind::ConnectionAborted,
                                                  "TLS Alert received: level=" + std::to_string(b.size() > 0 ? b[0] : 0) +
                                                      ", description=" + std::to_string(b.size() > 1 ? b[1] : 0))));
        }
        std::lock_guard lock(cipher_mutex_);
        // A record that fails to open ends the connection (bad_record_mac is fatal): going on
        // would open the next record under a sequence number an attacker has put out of step,
        // or take a genuine record that follows a forged one.
        auto opened = server_.open(record->header, record->body);
        if (!opened) return outcome(end_read_side(opened.error()));
        switch (opened->content_type) {
        case kContentApplicationData: pending_ = opened->data; break;
        case kContentHandshake:
            if (auto st = on_post_handshake(opened->data); !st) return outcome(end_read_side(st.error()));
            break;
        case kContentAlert:
            // close_notify (level 1, description 0) is the end of the stream; any other alert
            // ends it with an error.
            read_ended_ = true;
            if (opened->data.size() < 2 || opened->data[1] != 0) {
                read_error_ = io_error(IoErrorKind::ConnectionAborted, "TLS Alert received (encrypted)");
            }
            break;
        default:
            return outcome(end_read_side(
                io_error(IoErrorKind::InvalidData, "Unexpected inner content type: 0x" + hex2(opened->content_type))));
        }
    }
}

asio::awaitable<Result<size_t>> RealityStream::read_record(std::span<uint8_t> buffer) {
    auto got = co_await read_records(buffer, nullptr);
    co_return std::move(*got);
}

asio::awaitable<std::optional<Result<size_t>>> RealityStream::read_record_until(std::span<uint8_t> buffer,
                                                                                Deadline& deadline) {
    co_return co_await read_records(buffer, &deadline);
}

asio::awaitable<std::optional<Result<size_t>>> RealityStream::read_records(std::span<uint8_t> buffer, Deadline* deadline) {
    using Out = std::optional<Result<size_t>>;
    if (buffer.empty()) co_return Out(size_t{0});
    for (;;) {
        if (auto done = take_buffered(buffer)) co_return done;
        const size_t before = reader_.buffered();
        // Bytes the socket holds already are read at once; only an empty socket is waited on.
        auto [ec, n] = reader_.fill_now(socket_);
        if (would_block(ec)) {
            if (deadline) {
                auto filling = reader_.fill(socket_);
                auto filled = co_await with_deadline(std::move(filling), deadline->remaining());
                if (!filled) co_return std::nullopt;
                std::tie(ec, n) = *filled;
            } else {
                std::tie(ec, n) = co_await reader_.fill(socket_);
            }
        }
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // The end inside a record body is an error; before a whole header it is the end.
            if (before >= kRecordHeaderSize) {
                co_return Out(end_read_side(io_error(IoErrorKind::UnexpectedEof, "early eof")));
            }
            read_ended_ = true;
            co_return Out(size_t{0});
        }
        if (ec) co_return Out(io_error_from(ec));
    }
}

Status RealityStream::on_post_handshake(ByteView data) {
    put_bytes(handshake_buffer_, data);
    size_t pos = 0;
    while (handshake_buffer_.size() - pos >= 4) {
        const uint8_t type = handshake_buffer_[pos];
        const size_t len = get_u24(&handshake_buffer_[pos + 1]);
        if (len > 65536) return io_error(IoErrorKind::InvalidData, "Post-handshake message too large");
        if (handshake_buffer_.size() - pos < 4 + len) break;
        const ByteView body(handshake_buffer_.data() + pos + 4, len);
        pos += 4 + len;
        if (type == kNewSessionTicket) continue;  // no resumption: tickets are dropped
        if (type != kKeyUpdate) {
            return io_error(IoErrorKind::InvalidData, "Unexpected post-handshake message " + std::to_string(type));
        }
        if (body.size() != 1 || body[0] > 1 || pos != handshake_buffer_.size()) {
            return io_error(IoErrorKind::InvalidData, "Malformed KeyUpdate");
        }
        Bytes next = next_traffic_secret(hash_, server_secret_);
        crypto::wipe(server_secret_);
        server_secret_ = std::move(next);
        server_.rekey(server_secret_);
        if (body[0] == 1) key_update_requested_ = true;
    }
    handshake_buffer_.erase(handshake_buffer_.begin(), handshake_buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    return {};
}

void RealityStream::shutdown() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

void RealityStream::close() {
    error_code ignored;
    socket_.cancel(ignored);
    socket_.close(ignored);
}

}  // namespace zelk::engine::reality
