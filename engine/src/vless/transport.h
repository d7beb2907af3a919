#pragma once
// VlessTransport: the connection to the server once it is open, plain TCP or a RealityStream,
// with the byte paths both ways. Everything here runs on the client's strand.
//
// Sending works the way a busy tunnel wants it. A packet sent while nothing is in flight is
// written at once. Packets sent while a write is in flight queue behind it, and the writer
// takes all of them in one go: one socket write, and with REALITY one record (one seal) per
// 16384 bytes rather than per packet. A write counts as in flight until the end of the
// executor turn it finished in, so a burst handed over within one turn leaves together while a
// lone packet never waits. A caller that has a whole burst in hand queues it and then kicks
// the writer once (try_queue, kick): the burst leaves in one write without a writer task when
// the socket takes it. The queue is bounded: a sender waits for room, up to its deadline.
//
// Receiving: bytes the socket holds already are read without arming a timer; only a read that
// has to wait for the server is raced against its deadline.

#include <memory>
#include <optional>
#include <span>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/base/result.h"
#include "engine/src/logger/logger.h"
#include "engine/src/reality/async_io.h"
#include "engine/src/reality/stream.h"

namespace zelk::engine::vless {

namespace asio = boost::asio;
using reality::Clock;
using reality::Deadline;
using reality::error_code;
using reality::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Packets taken but not yet written, at most: four full records' worth, so one write of the
// queue carries up to four records.
inline constexpr size_t kSendQueueLimit = 4 * reality::kMaxPlaintextFragment;

class VlessTransport : public std::enable_shared_from_this<VlessTransport> {
public:
    // The socket must run on strand.
    VlessTransport(Strand strand, tcp::socket socket, std::shared_ptr<Logger> logger);
    VlessTransport(Strand strand, std::unique_ptr<reality::RealityStream> stream, std::shared_ptr<Logger> logger);
    VlessTransport(const VlessTransport&) = delete;
    VlessTransport& operator=(const VlessTransport&) = delete;

    bool encrypted() const { return stream_ != nullptr; }

    // Takes bytes to send, in order with everything taken before, if there is room now.
    // nullopt: the queue is full. An error: the connection's writing has failed (now or in an
    // earlier write); nothing more is taken after that.
    std::optional<Status> try_send(std::span<const uint8_t> bytes);
    // Takes bytes into the queue without writing them, if there is room now; nullopt: the
    // queue is full. kick() then writes what is queued.
    std::optional<Status> try_queue(std::span<const uint8_t> bytes);
    // Writes the queue unless a write is in flight (which takes the queue when it finishes).
    void kick();
    // The same, waiting for room as long as the deadline allows. nullopt: it passed first and
    // the bytes were not taken.
    asio::awaitable<std::optional<Status>> send(std::span<const uint8_t> bytes, Deadline& deadline);
    // Waits until everything taken is on the socket. nullopt: the deadline came first.
    asio::awaitable<std::optional<Status>> flush(Deadline& deadline);
    // One read of up to buffer.size() bytes; 0 = the stream ended. nullopt: the deadline came
    // first (a read cut short loses nothing).
    asio::awaitable<std::optional<Result<size_t>>> read(std::span<uint8_t> buffer, Deadline& deadline);
    // Shuts the sending side down and closes; a pending read, write or wait ends.
    void close();

private:
    tcp::socket& socket();
    // Points out_ at what goes to the socket for plaintext: sealed records in wire_, or the
    // plaintext itself.
    Status encode(std::span<const uint8_t> plaintext);
    // Writes out_ from offset done: what the socket takes at once, then a wait for the rest.
    asio::awaitable<error_code> write_wire(size_t done);
    // Finishes out_ from resume_at, then writes what queues behind it until nothing more
    // comes within a turn. self keeps the transport alive meanwhile.
    asio::awaitable<void> write_queued(std::shared_ptr<VlessTransport> self, size_t resume_at);
    void start_writer(size_t resume_at);
    void fail(Error error);

    Strand strand_;
    std::optional<tcp::socket> plain_;
    std::unique_ptr<reality::RealityStream> stream_;
    std::shared_ptr<Logger> logger_;

    bool in_flight_ = false;        // a write has not yet found the queue empty at a turn's end
    bool socket_full_ = false;      // the write in flight waits for room in the socket
    std::vector<uint8_t> queue_;    // taken, behind the write in flight
    std::vector<uint8_t> batch_;    // the queue the writer took
    std::vector<uint8_t> wire_;     // sealed records, or the unwritten rest of a send
    std::span<const uint8_t> out_;  // what the write in flight puts on the socket
    std::optional<Error> failure_;  // writing failed, or the transport was closed
    asio::steady_timer room_;       // a sender waiting for room; cancelled to wake it
    asio::steady_timer drained_;    // flush waiting for the writer; cancelled to wake it
    bool closed_ = false;
};

}  // namespace zelk::engine::vless
