#include "engine/src/vless/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "engine/src/reality/io_error.h"

namespace zelk::engine::vless {

using reality::kAsTuple;

VlessTransport::VlessTransport(Strand strand, tcp::socket socket, std::shared_ptr<Logger> logger)
    : strand_(std::move(strand)), plain_(std::move(socket)), logger_(std::move(logger)), room_(strand_), drained_(strand_) {
    // Reads and writes try the socket first and wait only when it is empty or full.
    error_code ignored;
    plain_->non_blocking(true, ignored);
    queue_.reserve(kSendQueueLimit);
}

VlessTransport::VlessTransport(Strand strand, std::unique_ptr<reality::RealityStream> stream, std::shared_ptr<Logger> logger)
    : strand_(std::move(strand)), stream_(std::move(stream)), logger_(std::move(logger)), room_(strand_), drained_(strand_) {
    queue_.reserve(kSendQueueLimit);
}

tcp::socket& VlessTransport::socket() { return plain_ ? *plain_ : stream_->socket(); }

Status VlessTransport::encode(std::span<const uint8_t> plaintext) {
    if (!stream_) {
        out_ = plaintext;
        return {};
    }
    wire_.clear();
    auto sealed = stream_->seal_application_data(plaintext, wire_);
    out_ = wire_;
    return sealed;
}

void VlessTransport::fail(Error error) {
    if (!failure_) failure_ = std::move(error);
    queue_.clear();
    room_.cancel();
    drained_.cancel();
}

std::optional<Status> VlessTransport::try_send(std::span<const uint8_t> bytes) {
    if (failure_) return Status(*failure_);
    if (in_flight_) {
        // Behind the write in flight; an empty queue takes even an oversized piece.
        if (!queue_.empty() && queue_.size() + bytes.size() > kSendQueueLimit) return std::nullopt;
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
        return Status{};
    }
    // Nothing in flight: these bytes go out at once.
    in_flight_ = true;
    if (auto st = encode(bytes); !st) {
        fail(st.error());
        in_flight_ = false;
        return st;
    }
    error_code ec;
    const size_t done = reality::write_now(socket(), out_, ec);
    if (ec && !reality::would_block(ec)) {
        fail(reality::io_error_from(ec));
        in_flight_ = false;
        return Status(*failure_);
    }
    size_t resume_at = done;
    if (done == out_.size()) {
        out_ = {};
        resume_at = 0;
    } else if (!stream_) {
        // The caller's bytes are gone after this call: keep the rest.
        wire_.assign(out_.begin() + static_cast<std::ptrdiff_t>(done), out_.end());
        out_ = wire_;
        resume_at = 0;
    }
    // The write stays in flight to the end of this turn at least, so what follows at once
    // queues behind it.
    start_writer(resume_at);
    return Status{};
}

std::optional<Status> VlessTransport::try_queue(std::span<const uint8_t> bytes) {
    if (failure_) return Status(*failure_);
    if (!queue_.empty() && queue_.size() + bytes.size() > kSendQueueLimit) return std::nullopt;
    queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    return Status{};
}

void VlessTransport::kick() {
    if (in_flight_ || failure_ || queue_.empty()) return;
    in_flight_ = true;
    batch_.swap(queue_);
    queue_.clear();
    if (auto st = encode(batch_); !st) {
        fail(st.error());
        in_flight_ = false;
        return;
    }
    error_code ec;
    const size_t done = reality::write_now(socket(), out_, ec);
    if (ec && !reality::would_block(ec)) {
        fail(reality::io_error_from(ec));
        in_flight_ = false;
        return;
    }
    if (done == out_.size()) {
        // All on the socket: nothing stays in flight, and no writer task was needed.
        out_ = {};
        in_flight_ = false;
        return;
    }
    // The socket is full: the writer finishes out_ (batch_ or wire_ stays untouched until then)
    // and takes what queues meanwhile.
    start_writer(done);
}

asio::awaitable<std::optional<Status>> VlessTransport::send(std::span<const uint8_t> bytes, Deadline& deadline) {
    for (;;) {
        if (auto taken = try_send(bytes)) co_return *taken;
        if (!socket_full_) {
            // The writer is due on this strand and takes the whole queue when it runs: no timer.
            co_await asio::post(strand_, asio::use_awaitable);
            continue;
        }
        if (deadline.passed()) co_return std::nullopt;
        room_.expires_at(deadline.at());
        co_await room_.async_wait(kAsTuple);
    }
}

void VlessTransport::start_writer(size_t resume_at) {
    auto self = shared_from_this();
    asio::co_spawn(strand_, write_queued(self, resume_at), [self](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            self->logger_->error(std::string("Packet writer stopped: ") + ex.what());
        }
        self->fail(Error("packet writer stopped"));
        self->in_flight_ = false;
    });
}

asio::awaitable<error_code> VlessTransport::write_wire(size_t done) {
    error_code ec;
    done += reality::write_now(socket(), out_.subspan(done), ec);
    if (reality::would_block(ec)) {
        const auto rest = out_.subspan(done);
        socket_full_ = true;
        auto [wec, n] = co_await asio::async_write(socket(), asio::buffer(rest.data(), rest.size()), kAsTuple);
        socket_full_ = false;
        ec = wec;
    }
    co_return ec;
}

asio::awaitable<void> VlessTransport::write_queued(std::shared_ptr<VlessTransport> self, size_t resume_at) {
    (void)self;  // keeps the transport alive while a write is in flight
    error_code ec;
    if (!out_.empty()) ec = co_await write_wire(resume_at);
    while (!ec && !failure_) {
        if (queue_.empty()) {
            // Still in flight until the end of this turn: what is handed over meanwhile leaves
            // with the next write.
            co_await asio::post(strand_, asio::use_awaitable);
            if (queue_.empty() || failure_) break;
        }
        batch_.swap(queue_);
        queue_.clear();
        room_.cancel();
        if (auto st = encode(batch_); !st) {
            fail(st.error());
            break;
        }
        ec = co_await write_wire(0);
    }
    if (ec) fail(reality::io_error_from(ec));
    in_flight_ = false;
    drained_.cancel();
}

asio::awaitable<std::optional<Status>> VlessTransport::flush(Deadline& deadline) {
    for (;;) {
        if (failure_) co_return Status(*failure_);
        if (!in_flight_) co_return Status{};
        if (deadline.passed()) co_return std::nullopt;
        drained_.expires_at(deadline.at());
        co_await drained_.async_wait(kAsTuple);
    }
}

asio::awaitable<std::optional<Result<size_t>>> VlessTransport::read(std::span<uint8_t> buffer, Deadline& deadline) {
    using Out = std::optional<Result<size_t>>;
    if (stream_) co_return co_await stream_->read_record_until(buffer, deadline);
    error_code ec;
    size_t n = plain_->read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    if (reality::would_block(ec)) {
        auto reading = plain_->async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
        auto read = co_await reality::with_deadline(std::move(reading), deadline.remaining());
        if (!read) co_return std::nullopt;
        std::tie(ec, n) = *read;
    }
    if (ec == asio::error::eof) co_return Out(size_t{0});
    if (ec) co_return Out(reality::io_error_from(ec));
    co_return Out(n);
}

void VlessTransport::close() {
    if (closed_) return;
    closed_ = true;
    if (plain_) {
        error_code ignored;
        plain_->shutdown(tcp::socket::shutdown_send, ignored);
        plain_->close(ignored);
    } else {
        stream_->shutdown();
        stream_->close();
    }
    fail(reality::io_error_from(asio::error::operation_aborted));
}

}  // namespace zelk::engine::vless
