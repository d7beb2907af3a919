#include "engine/src/vless/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstring>

#include "engine/src/reality/io_error.h"

namespace zelk::engine::vless {

using reality::kAsTuple;

VlessTransport::VlessTransport(Strand strand, tcp::socket socket, std::shared_ptr<Logger> logger)
    : strand_(std::move(strand)), plain_(std::move(socket)), logger_(std::move(logger)), room_(strand_), drained_(strand_) {
    // Reads and writes try the socket first and wait only when it is empty or full.
    error_code ignored;
    plain_->non_blocking(true, ignored);
}

VlessTransport::VlessTransport(Strand strand, std::unique_ptr<reality::RealityStream> stream, std::shared_ptr<Logger> logger)
    : strand_(std::move(strand)), stream_(std::move(stream)), logger_(std::move(logger)), room_(strand_), drained_(strand_) {
    unsealed_.reserve(kSendQueueLimit);
}

tcp::socket& VlessTransport::socket() { return plain_ ? *plain_ : stream_->socket(); }

Status VlessTransport::seal_queued() {
    if (unsealed_.empty()) return {};
    const std::span<const uint8_t> pieces[] = {unsealed_};
    auto sealed = stream_->seal_application_data(pieces, pending_);
    unsealed_.clear();
    return sealed;
}

Status VlessTransport::encode(std::span<const std::span<const uint8_t>> pieces) {
    if (stream_) {
        if (auto st = seal_queued(); !st) return st;
        return stream_->seal_application_data(pieces, pending_);
    }
    for (const auto piece : pieces) {
        if (!piece.empty()) std::memcpy(pending_.extend(piece.size()), piece.data(), piece.size());
    }
    return {};
}

void VlessTransport::fail(Error error) {
    if (!failure_) failure_ = std::move(error);
    unsealed_.clear();
    pending_.clear();
    room_.cancel();
    drained_.cancel();
}

std::optional<Status> VlessTransport::try_send(std::span<const uint8_t> bytes) {
    if (failure_) return Status(*failure_);
    if (waiting() != 0 && waiting() + bytes.size() > kSendQueueLimit) return std::nullopt;
    if (in_flight_ && stream_) {
        // Behind the write in flight: sealed with whatever else comes meanwhile, in full records.
        unsealed_.insert(unsealed_.end(), bytes.begin(), bytes.end());
        return Status{};
    }
    const std::span<const uint8_t> pieces[] = {bytes};
    if (auto st = encode(pieces); !st) {
        fail(st.error());
        return st;
    }
    // Nothing in flight: these bytes go out at once, and the write stays in flight to the end
    // of this turn at least, so what follows at once queues behind it.
    write_pending(true);
    if (failure_) return Status(*failure_);
    return Status{};
}

Result<size_t> VlessTransport::take(std::span<const std::span<const uint8_t>> burst) {
    if (failure_) return *failure_;
    size_t count = 0, bytes = 0;
    const size_t waited = waiting();
    while (count < burst.size()) {
        const size_t size = burst[count].size();
        if ((waited != 0 || count != 0) && waited + bytes + size > kSendQueueLimit) break;
        bytes += size;
        ++count;
    }
    if (count == 0) return size_t{0};
    if (auto st = encode(burst.first(count)); !st) {
        fail(st.error());
        return st.error();
    }
    return count;
}

void VlessTransport::kick() { write_pending(false); }

void VlessTransport::write_pending(bool linger) {
    if (in_flight_ || failure_) return;
    if (stream_) {
        if (auto st = seal_queued(); !st) return fail(st.error());
    }
    if (pending_.empty()) return;
    in_flight_ = true;
    writing_.swap(pending_);
    pending_.clear();
    room_.cancel();
    error_code ec;
    const size_t done = reality::write_now(socket(), writing_.bytes(), ec);
    if (ec && !reality::would_block(ec)) {
        fail(reality::io_error_from(ec));
        in_flight_ = false;
        return;
    }
    if (done == writing_.size() && !linger) {
        // All on the socket: nothing stays in flight, and no writer task was needed.
        writing_.clear();
        in_flight_ = false;
        return;
    }
    // The writer finishes writing_ (untouched until then) and takes what waits meanwhile.
    start_writer(done);
}

asio::awaitable<bool> VlessTransport::wait_for_room(Deadline& deadline) {
    kick();  // what waits goes, or is taken by the write in flight when it finishes
    if (failure_ || waiting() == 0) co_return true;
    if (!socket_full_) {
        // The writer is due on this strand and takes everything waiting when it runs: no timer.
        co_await asio::post(strand_, asio::use_awaitable);
        co_return true;
    }
    if (deadline.passed()) co_return false;
    room_.expires_at(deadline.at());
    co_await room_.async_wait(kAsTuple);
    co_return true;
}

asio::awaitable<std::optional<Status>> VlessTransport::send(std::span<const uint8_t> bytes, Deadline& deadline) {
    for (;;) {
        if (auto taken = try_send(bytes)) co_return *taken;
        if (!co_await wait_for_room(deadline)) co_return std::nullopt;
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
    done += reality::write_now(socket(), writing_.bytes().subspan(done), ec);
    if (reality::would_block(ec)) {
        const auto rest = writing_.bytes().subspan(done);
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
    if (resume_at < writing_.size()) ec = co_await write_wire(resume_at);
    while (!ec && !failure_) {
        if (waiting() == 0) {
            // Still in flight until the end of this turn: what is handed over meanwhile leaves
            // with the next write.
            co_await asio::post(strand_, asio::use_awaitable);
            if (waiting() == 0 || failure_) break;
        }
        if (stream_) {
            if (auto st = seal_queued(); !st) {
                fail(st.error());
                break;
            }
        }
        writing_.swap(pending_);
        pending_.clear();
        room_.cancel();
        ec = co_await write_wire(0);
    }
    if (ec) fail(reality::io_error_from(ec));
    writing_.clear();
    in_flight_ = false;
    drained_.cancel();
}

asio::awaitable<std::optional<Status>> VlessTransport::flush(Deadline& deadline) {
    // What was taken but not kicked goes now.
    kick();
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
