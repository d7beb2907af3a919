#pragma once
// VlessTransport: the connection to the server once it is open, plain TCP or a RealityStream,
// with the byte paths both ways. Everything here runs on the client's strand.
//
// Sending works the way a busy tunnel wants it. A packet sent while nothing is in flight is
// written at once. A write counts as in flight until the end of the executor turn it finished
// in, so a burst handed over within one turn leaves together while a lone packet never waits.
// A caller that has a whole burst in hand (the outbound loop's pass) hands it over with take:
// with REALITY its packets are sealed at once, from where they lie, straight into the buffer
// the next write sends (records of up to 16384 bytes; no copy first, no zero-filling), then
// kick writes it, without a writer task when the socket takes it all. Single packets sent
// while a write is in flight are kept as plaintext and sealed together when the writer comes
// to them, so they too leave in full records. The bytes taken but not yet written are bounded:
// a sender waits for room, up to its deadline.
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
#include "engine/src/support/wire_buffer.h"

namespace zelk::engine::vless {

namespace asio = boost::asio;
using reality::Clock;
using reality::Deadline;
using reality::error_code;
using reality::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Bytes taken but not yet written, at most: four full records' worth, so one write of what
// waited carries up to four records.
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
    // nullopt: there is none. An error: the connection's writing has failed (now or in an
    // earlier write); nothing more is taken after that.
    std::optional<Status> try_send(std::span<const uint8_t> bytes);
    // Takes packets from the front of burst, in order behind everything taken before, as many
    // as there is room for (at least one when nothing waits), and encodes them at once. How
    // many were taken (0: no room), or the connection's failure. kick() then writes them.
    Result<size_t> take(std::span<const std::span<const uint8_t>> burst);
    // Writes what was taken unless a write is in flight (which takes it when it finishes).
    void kick();
    // Waits until there may be room, or writing failed, at most until the deadline; false
    // when the deadline passed first.
    asio::awaitable<bool> wait_for_room(Deadline& deadline);
    // try_send, waiting for room as long as the deadline allows. nullopt: it passed first and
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
    // Bytes taken and not yet written.
    size_t waiting() const { return pending_.size() + unsealed_.size(); }
    // Encodes pieces onto the end of pending_: sealed records, or the plaintext itself.
    Status encode(std::span<const std::span<const uint8_t>> pieces);
    // Seals what single sends queued as plaintext onto the end of pending_.
    Status seal_queued();
    // Moves pending_ onto the socket unless a write is in flight: what the socket takes at
    // once, and the writer for the rest. linger: the write stays in flight to the end of this
    // turn even when the socket took everything, so what follows at once queues behind it.
    void write_pending(bool linger);
    // Writes writing_ from offset done: what the socket takes at once, then a wait for the rest.
    asio::awaitable<error_code> write_wire(size_t done);
    // Finishes writing_ from resume_at, then writes what waits behind it until nothing more
    // comes within a turn. self keeps the transport alive meanwhile.
    asio::awaitable<void> write_queued(std::shared_ptr<VlessTransport> self, size_t resume_at);
    void start_writer(size_t resume_at);
    void fail(Error error);

    Strand strand_;
    std::optional<tcp::socket> plain_;
    std::unique_ptr<reality::RealityStream> stream_;
    std::shared_ptr<Logger> logger_;

    bool in_flight_ = false;         // a write has not yet found nothing waiting at a turn's end
    bool socket_full_ = false;       // the write in flight waits for room in the socket
    std::vector<uint8_t> unsealed_;  // REALITY: single sends behind the write in flight, not yet sealed
    WireBuffer pending_;             // encoded, behind the write in flight (or until kick)
    WireBuffer writing_;             // what the write in flight puts on the socket
    std::optional<Error> failure_;   // writing failed, or the transport was closed
    asio::steady_timer room_;        // a sender waiting for room; cancelled to wake it
    asio::steady_timer drained_;     // flush waiting for the writer; cancelled to wake it
    bool closed_ = false;
};

}  // namespace zelk::engine::vless
