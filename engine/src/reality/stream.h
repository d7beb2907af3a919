#pragma once
// RealityStream: the encrypted byte stream over the TCP connection once the handshake is done.
// Writes are cut into records of at most 16384 plaintext bytes; reads give the data of the
// records that arrive. Post-handshake messages are handled here and never reach the caller:
// NewSessionTicket is read and dropped, KeyUpdate moves to the next keys (and answers with a
// KeyUpdate of our own when the server asks), and an alert ends the read side.
//
// One reader and one writer may run at the same time; calls of each kind come one after the
// other, from the executor the socket runs on. The socket is in non-blocking mode, so what it
// takes or holds at once costs no wait.

#include <mutex>
#include <optional>

#include "common/base/result.h"
#include "engine/src/reality/async_io.h"
#include "engine/src/reality/key_schedule.h"
#include "engine/src/reality/record.h"
#include "engine/src/reality/record_reader.h"

namespace zelk::engine::reality {

class RealityStream {
public:
    // buffered: bytes already read from the socket after the server's Finished.
    RealityStream(tcp::socket socket, const KeySchedule& schedule, CipherSuite suite, Bytes buffered);
    ~RealityStream();

    // Writes all of data; gives its length. Errors are I/O errors (io_error.h).
    asio::awaitable<Result<size_t>> write_all(ByteView data);
    // Appends the pieces' bytes, in order, to out as application-data records of at most 16384
    // bytes each (a record may span pieces, a piece records), preceded by our KeyUpdate when the
    // server asked for one. Each record is sealed from where its bytes lie straight into out;
    // the caller writes out to socket() itself.
    Status seal_application_data(std::span<const ByteView> pieces, WireBuffer& out);
    // Data of the next records, up to buffer's size; 0 = the stream ended.
    asio::awaitable<Result<size_t>> read_record(std::span<uint8_t> buffer);
    // The same under a deadline: nullopt when it passed first. Records already buffered, and
    // bytes the socket holds already, are taken without arming a timer.
    asio::awaitable<std::optional<Result<size_t>>> read_record_until(std::span<uint8_t> buffer, Deadline& deadline);
    // Shuts the connection down for writing.
    void shutdown();
    // Cancels whatever is pending and closes the socket.
    void close();

    tcp::socket& socket() { return socket_; }

private:
    asio::awaitable<std::optional<Result<size_t>>> read_records(std::span<uint8_t> buffer, Deadline* deadline);
    // Opens what is buffered, record after record, into buffer while it has room; nullopt when
    // nothing whole is buffered yet.
    std::optional<Result<size_t>> take_buffered(std::span<uint8_t> buffer);
    // Ends the read side with error: every later read gives it again and leaves the socket alone.
    Result<size_t> end_read_side(Error error);
    Status on_post_handshake(ByteView data);
    Status seal_key_update_locked(WireBuffer& out);

    tcp::socket socket_;
    crypto::Hash hash_;

    std::mutex cipher_mutex_;  // guards everything below up to the read side's buffer
    RecordCipher client_;      // what the client sends
    RecordCipher server_;      // what the client receives
    Bytes client_secret_;
    Bytes server_secret_;
    bool key_update_requested_ = false;

    // Read side.
    RecordReader reader_;
    std::span<uint8_t> pending_;  // opened data not yet handed out (inside reader_'s buffer)
    Bytes handshake_buffer_;      // a post-handshake message arriving in pieces
    bool read_ended_ = false;
    std::optional<Error> read_error_;

    // Write side.
    WireBuffer write_buffer_;
    std::vector<ByteView> record_pieces_;  // the pieces of the record being sealed
};

}  // namespace zelk::engine::reality
