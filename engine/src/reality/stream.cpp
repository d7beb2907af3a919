#include "engine/src/reality/stream.h"

#include <algorithm>
#include <cstdio>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/reality/io_error.h"

namespace zelk::engine::reality {
namespace {

constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kKeyUpdate = 24;
// Records sealed per socket write when the caller hands over a large buffer.
constexpr size_t kRecordsPerWrite = 4;

std::string hex2(uint8_t v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", v);
    return buf;
}

}  // namespace

RealityStream::RealityStream(tcp::socket socket, const KeySchedule& schedule, CipherSuite suite, Bytes buffered)
    : socket_(std::move(socket)),
      hash_(schedule.hash()),
      client_(traffic_keys_from_secret(suite, schedule.client_application_traffic_secret())),
      server_(traffic_keys_from_secret(suite, schedule.server_application_traffic_secret())),
      client_secret_(schedule.client_application_traffic_secret()),
      server_secret_(schedule.server_application_traffic_secret()),
      reader_(std::move(buffered)) {}

RealityStream::~RealityStream() {
    crypto::wipe(client_secret_);
    crypto::wipe(server_secret_);
}

Status RealityStream::seal_key_update_locked(Bytes& out) {
    // KeyUpdate(update_not_requested), sealed under the old keys; then the next keys.
    const Bytes message = {kKeyUpdate, 0, 0, 1, 0};
    if (auto st = client_.seal(kContentHandshake, message, out); !st) return st;
    Bytes next = next_traffic_secret(hash_, client_secret_);
    crypto::wipe(client_secret_);
    client_secret_ = std::move(next);
    client_.rekey(client_secret_);
    key_update_requested_ = false;
    return {};
}

Status RealityStream::seal_next(ByteView data, size_t& offset) {
    write_buffer_.clear();
    std::lock_guard lock(cipher_mutex_);
    // The server asked for new keys: answer before the next application data.
    if (key_update_requested_) {
        if (auto st = seal_key_update_locked(write_buffer_); !st) return st;
    }
    for (size_t i = 0; i < kRecordsPerWrite && offset < data.size(); ++i) {
        const size_t n = std::min(kMaxPlaintextFragment, data.size() - offset);
        if (auto st = client_.seal(kContentApplicationData, data.subspan(offset, n), write_buffer_); !st) return st;
        offset += n;
    }
    return {};
}

asio::awaitable<Result<size_t>> RealityStream::write_all(ByteView data) {
    auto within = co_await write_all_within(data, std::chrono::hours(24 * 365));
    co_return std::move(*within);
}

asio::awaitable<std::optional<Result<size_t>>> RealityStream::write_all_within(ByteView data,
                                                                                std::chrono::steady_clock::duration limit) {
    using Out = std::optional<Result<size_t>>;
    if (data.empty()) co_return Out(size_t{0});
    if (write_broken_) co_return Out(io_error(IoErrorKind::Other, "an earlier write was interrupted inside a record"));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t offset = 0;
    while (offset < data.size()) {
        if (auto st = seal_next(data, offset); !st) co_return Out(st.error());
        // Whatever the socket takes now needs no wait.
        error_code ec;
        size_t done = 0;
        socket_.non_blocking(true, ec);
        while (!ec && done < write_buffer_.size()) {
            done += socket_.write_some(asio::buffer(write_buffer_.data() + done, write_buffer_.size() - done), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec.clear();
            auto rest = asio::async_write(socket_, asio::buffer(write_buffer_.data() + done, write_buffer_.size() - done),
                                          kAsTuple);
            auto written = co_await with_deadline(std::move(rest), deadline - std::chrono::steady_clock::now());
            if (!written) {
                write_broken_ = true;
                co_return std::nullopt;
            }
            auto [wec, n] = *written;
            ec = wec;
            done += n;
        }
        if (ec) {
            // Records already sealed were not all sent: the sequence on the wire is broken.
            write_broken_ = true;
            co_return Out(io_error_from(ec));
        }
    }
    co_return Out(data.size());
}

asio::awaitable<Result<size_t>> RealityStream::read_record(std::span<uint8_t> buffer) {
    if (buffer.empty()) co_return size_t{0};
    for (;;) {
        if (!pending_.empty()) {
            const size_t n = std::min(buffer.size(), pending_.size());
            std::copy_n(pending_.begin(), n, buffer.begin());
            pending_ = pending_.subspan(n);
            co_return n;
        }
        if (read_ended_) {
            if (read_error_) co_return *read_error_;
            co_return size_t{0};
        }
        uint8_t type = 0;
        size_t length = 0;
        if (reader_.peek_header(type, length)) {
            if (type == kContentApplicationData && length > kMaxCiphertextFragment) {
                co_return io_error(IoErrorKind::InvalidData, "TLS record too large: " + std::to_string(length) + " bytes");
            }
            if (type != kContentApplicationData && type != kContentAlert) {
                co_return io_error(IoErrorKind::InvalidData, "Unexpected TLS content type: 0x" + hex2(type));
            }
            if (auto record = reader_.next_record()) {
                if (type == kContentAlert) {
                    const auto b = record->body;
                    read_ended_ = true;
                    read_error_ = io_error(IoErrorKind::ConnectionAborted,
                                           "TLS Alert received: level=" + std::to_string(b.size() > 0 ? b[0] : 0) +
                                               ", description=" + std::to_string(b.size() > 1 ? b[1] : 0));
                    co_return *read_error_;
                }
                std::lock_guard lock(cipher_mutex_);
                auto opened = server_.open(record->header, record->body);
                if (!opened) co_return opened.error();
                switch (opened->content_type) {
                case kContentApplicationData: pending_ = opened->data; break;
                case kContentHandshake:
                    if (auto st = on_post_handshake(opened->data); !st) co_return st.error();
                    break;
                case kContentAlert:
                    // close_notify (level 1, description 0) is the end of the stream; any other
                    // alert ends it with an error.
                    read_ended_ = true;
                    if (opened->data.size() < 2 || opened->data[1] != 0) {
                        read_error_ = io_error(IoErrorKind::ConnectionAborted, "TLS Alert received (encrypted)");
                    }
                    break;
                default:
                    co_return io_error(IoErrorKind::InvalidData,
                                       "Unexpected inner content type: 0x" + hex2(opened->content_type));
                }
                continue;
            }
        }
        const size_t before = reader_.buffered();
        auto [ec, n] = co_await reader_.fill(socket_);
        if (ec == asio::error::eof || (!ec && n == 0)) {
            // The end inside a record body is an error; before a whole header it is the end.
            if (before >= kRecordHeaderSize) co_return io_error(IoErrorKind::UnexpectedEof, "early eof");
            read_ended_ = true;
            co_return size_t{0};
        }
        if (ec) co_return io_error_from(ec);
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
