/*
 * Opens a TCP connection to the configured server, runs the REALITY handshake when a RealityConfig
 * was given, sends the VLESS request header and then moves packets both ways over the resulting
 * VlessTransport. Each public coroutine hops onto the client's strand through on_strand, so the
 * transport and the framer are only touched there, while state_ is guarded by state_mutex_ so that
 * state() can read it from any thread. send_lock_ and receive_lock_ let one send and one receive
 * run at a time, each in its own lane. connect must succeed from Initial before send or receive
 * are accepted; the first transfer moves Connected to Transferring, failures move it to Error, and
 * disconnect flushes, closes and leaves Closed.
 */
#include "engine/src/vless/vless_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>

#include "engine/src/reality/handshake.h"
#include "engine/src/reality/io_error.h"

namespace zelk::engine::vless {
namespace {

using reality::kAsTuple;
using reality::with_deadline;

// A packet send refuses before it reaches the transport.
std::optional<VpnError> refused_packet(std::span<const uint8_t> packet) {
    // Empty packets and packets over kMaxPacket are refused; nullopt means the packet may go.
    // send_batch also uses this to cut a batch at its first bad packet.
    if (packet.empty()) return VpnError(ErrorKind::InvalidPacket, "Empty packet");
    if (packet.size() > kMaxPacket) {
        return VpnError(ErrorKind::InvalidPacket, "Packet too large: " + std::to_string(packet.size()) + " bytes");
    }
    return std::nullopt;
}

}  // namespace

// Already on the strand, the operation runs inline without a spawn; otherwise it is spawned on the
// strand and its result awaited, so callers on any executor reach the transport only through the
// strand.
template <class T>
asio::awaitable<T> VlessClient::on_strand(asio::awaitable<T> op) {
    if (strand_.running_in_this_thread()) co_return co_await std::move(op);
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
}

// A missing observer is replaced by a default ConnectObserver, so later code calls observer_
// without null checks. Both locks are built on the strand with a capacity of one.
VlessClient::VlessClient(asio::any_io_executor executor, VlessConfig config, std::optional<RealityConfig> reality,
                         std::shared_ptr<Logger> logger, std::shared_ptr<ConnectObserver> observer)
    : config_(std::move(config)),
      reality_(std::move(reality)),
      logger_(std::move(logger)),
      observer_(observer ? std::move(observer) : std::make_shared<ConnectObserver>()),
      strand_(asio::make_strand(executor)),
      send_lock_(strand_, 1),
      receive_lock_(strand_, 1) {}

// Returns the first config error (bad uuid, empty address, port 0) before any client is built.
VpnResult<std::shared_ptr<VlessClient>> VlessClient::create(asio::any_io_executor executor, VlessConfig config,
                                                            std::optional<RealityConfig> reality,
                                                            std::shared_ptr<Logger> logger,
                                                            std::shared_ptr<ConnectObserver> observer) {
    if (auto st = validate_uuid(config.uuid); !st) return std::move(st).error();
    if (config.address.empty()) return VpnError(ErrorKind::InvalidConfig, "Server address is empty");
    if (config.port == 0) return VpnError(ErrorKind::InvalidConfig, "Server port cannot be 0");
    logger->info("Creating VLESS client: " + config.address + ":" + std::to_string(config.port) +
                 (reality ? " (REALITY TLS 1.3)" : ""));
    return std::shared_ptr<VlessClient>(
        new VlessClient(std::move(executor), std::move(config), std::move(reality), std::move(logger), std::move(observer)));
}

// Moving the shared_ptr into the handler keeps the transport alive until close runs on the strand,
// even though the client itself is already gone; dispatch runs it inline when already on the
// strand.
VlessClient::~VlessClient() {
    logger_->debug("VlessClient dropped");
    // The transport belongs to the strand; a write of its own may still be in flight there.
    if (transport_) asio::dispatch(strand_, [transport = std::move(transport_)] { transport->close(); });
}

// Read under state_mutex_, so it is safe to call from outside the strand while a transfer changes
// the state.
ConnectionState VlessClient::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

asio::awaitable<VpnResult<void>> VlessClient::connect() {
    Outcome out = co_await on_strand(connect_on_strand());
    if (out.error) co_return std::move(*out.error);
    co_return VpnResult<void>{};
}

// The size check runs off the strand. try_send_now returns nullopt when another send holds the
// lock or the queue is full; only then is a coroutine spawned, which waits for the lock and for
// room.
asio::awaitable<VpnResult<void>> VlessClient::send(std::span<const uint8_t> packet) {
    if (auto refused = refused_packet(packet)) co_return std::move(*refused);
    // On the strand with room in the queue, the packet is taken without a coroutine of its own.
    std::optional<Outcome> out;
    if (strand_.running_in_this_thread()) out = try_send_now(packet);
    if (!out) {
        auto sending = on_strand(send_on_strand(packet));
        out = co_await std::move(sending);
    }
    if (out->error) co_return std::move(*out->error);
    co_return VpnResult<void>{};
}

asio::awaitable<VpnResult<Bytes>> VlessClient::receive() {
    Outcome out = co_await on_strand(receive_on_strand());
    if (out.error) co_return std::move(*out.error);
    co_return std::move(out.data);
}

asio::awaitable<void> VlessClient::disconnect() { co_await on_strand(disconnect_on_strand()); }

// BatchSent carries how many packets from the front were taken and the error that stopped the
// rest, if any.
asio::awaitable<VlessClient::BatchSent> VlessClient::send_batch(std::span<const std::span<const uint8_t>> packets) {
    auto sending = on_strand(send_batch_on_strand(packets));
    co_return co_await std::move(sending);
}

// The returned span refers to received_, which the next receive_batch clears and refills, so a
// caller must be done with it before asking again.
asio::awaitable<VpnResult<std::span<const std::span<const uint8_t>>>> VlessClient::receive_batch() {
    Outcome out = co_await on_strand(receive_views_on_strand());
    if (out.error) co_return std::move(*out.error);
    co_return std::span<const std::span<const uint8_t>>(received_);
}

// The lock is a channel holding at most one value: a successful send means it was free and is now
// held, and a later try_receive by the holder empties it so a waiting async_send can complete.
asio::awaitable<void> VlessClient::acquire(Lock& lock) {
    // Free: taken at once. Held: wait until the holder gives it back.
    if (lock.try_send(boost::system::error_code{})) co_return;
    co_await lock.async_send(boost::system::error_code{}, kAsTuple);
}

// Resolution and connect are raced together against one kConnectTimeout; on success out holds the
// new transport and the Outcome is empty.
asio::awaitable<VlessClient::Outcome> VlessClient::open_transport(std::shared_ptr<VlessTransport>& out) {
    const std::string target = config_.address + ":" + std::to_string(config_.port);
    logger_->debug("Resolving address: " + target);
    // Returns the error code with the socket instead of throwing, so with_deadline can wrap the
    // whole sequence; an empty resolve result is turned into host_not_found so it is reported like
    // a failed lookup.
    auto open = [this]() -> asio::awaitable<std::tuple<boost::system::error_code, std::optional<tcp::socket>>> {
        tcp::resolver resolver(strand_);
        auto [rec, endpoints] = co_await resolver.async_resolve(config_.address, std::to_string(config_.port), kAsTuple);
        if (rec) co_return std::tuple{rec, std::optional<tcp::socket>{}};
        if (endpoints.empty()) {
            co_return std::tuple{boost::system::error_code(asio::error::host_not_found), std::optional<tcp::socket>{}};
        }
        tcp::socket socket(strand_);
        auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kAsTuple);
        (void)endpoint;
        if (cec) co_return std::tuple{cec, std::optional<tcp::socket>{}};
        co_return std::tuple{cec, std::optional<tcp::socket>(std::move(socket))};
    };
    auto opening = open();
    auto opened = co_await with_deadline(std::move(opening), kConnectTimeout);
    if (!opened) co_return Outcome{VpnError(ErrorKind::ConnectionTimeout), {}};
    auto& [ec, socket] = *opened;
    if (ec) {
        // A failed lookup gets a fixed text; any other error keeps the system message.
        const std::string text = ec == asio::error::host_not_found ? "could not resolve to any address" : ec.message();
        co_return Outcome{VpnError(ErrorKind::ConnectionFailed, "Failed to connect to " + target + ": " + text), {}};
    }
    logger_->debug("TCP connection established");
    // Small writes go out at once: the client's Finished, the request header and the first
    // packet would otherwise wait for the server's delayed ACK (some 40 ms each).
    boost::system::error_code nodelay_ec;
    socket->set_option(tcp::no_delay(true), nodelay_ec);
    // Without REALITY the connected socket itself becomes the transport, sent in the clear.
    if (!reality_) {
        out = std::make_shared<VlessTransport>(strand_, std::move(*socket), logger_);
        co_return Outcome{};
    }
    logger_->debug("Performing REALITY TLS 1.3 handshake");
    logger_->info("Starting REALITY TLS 1.3 handshake");
    // Any config, fingerprint or handshake error is logged and reported as RealityHandshakeFailed,
    // keeping the underlying message.
    auto fail = [this](const VpnError& e) {
        logger_->error("REALITY handshake failed: " + e.message());
        return Outcome{VpnError(ErrorKind::RealityHandshakeFailed, e.message()), {}};
    };
    if (auto st = reality::verify_reality_config(*reality_); !st) co_return fail(st.error());
    auto fingerprint = reality::parse_fingerprint(reality_->fingerprint);
    if (!fingerprint) co_return fail(fingerprint.error());
    logger_->debug("Using fingerprint: " + reality_->fingerprint + ", SNI: " + reality_->server_name);
    // The handshake takes ownership of the socket; on success its stream owns it and becomes the
    // transport.
    reality::RealityHandshake handshake(std::move(*socket), *reality_, *fingerprint, logger_, observer_);
    auto stream = co_await handshake.perform_handshake();
    if (!stream) co_return fail(stream.error());
    logger_->info("REALITY TLS 1.3 handshake completed - stream is now encrypted");
    logger_->info("REALITY TLS 1.3 handshake completed - stream is now encrypted");
    out = std::make_shared<VlessTransport>(strand_, std::move(*stream), logger_);
    co_return Outcome{};
}

// Only a client still in Initial may connect, so a second connect, or one after disconnect, fails
// with InvalidState; the move to Handshaking happens under the same lock as the check.
asio::awaitable<VlessClient::Outcome> VlessClient::connect_on_strand() {
    {
        std::lock_guard lock(state_mutex_);
        if (state_ != ConnectionState::Initial) {
            co_return Outcome{
                VpnError(ErrorKind::InvalidState, std::string("Cannot connect from state ") + connection_state_name(state_)),
                {}};
        }
        logger_->info("Connecting to VLESS server " + config_.address + ":" + std::to_string(config_.port));
        state_ = ConnectionState::Handshaking;
    }
    std::shared_ptr<VlessTransport> transport;
    if (Outcome opened = co_await open_transport(transport); opened.error) co_return opened;

    // The header asks for kDestinationPort on the REALITY server name, or on kPlainDestinationHost
    // when plain; command stays at its default, 1.
    const std::string host = reality_ ? reality_->server_name : kPlainDestinationHost;
    VlessRequest request;
    request.user_id = config_.uuid;
    request.port = kDestinationPort;
    request.destination.value = host;
    const Bytes header = build_request_header(request);
    observer_->request_built(header, host, kDestinationPort, transport->encrypted());
    logger_->debug("Performing VLESS protocol handshake");
    logger_->debug("Sending VLESS request header (" + std::to_string(header.size()) + " bytes)");

    // One time limit for the whole header, however the socket takes it.
    Deadline deadline(kWriteTimeout);
    // send and flush share the deadline: if the send took 2 s of kWriteTimeout, the flush has only
    // what remains. A send error skips the flush.
    std::optional<Status> written = co_await transport->send(header, deadline);
    if (written && written->ok()) written = co_await transport->flush(deadline);
    // nullopt at either step means the deadline passed; a non-ok Status means the write failed;
    // otherwise the header is on the socket.
    const bool timed_out = !written;
    std::optional<Error> write_error;
    if (written && !written->ok()) write_error = written->error();
    if (timed_out || write_error) {
        // The transport is not yet in transport_, so it is closed here or nothing would close it.
        transport->close();
        if (timed_out) {
            observer_->header_write_timed_out();
            co_return Outcome{VpnError(ErrorKind::Timeout, "Header write timeout"), {}};
        }
        observer_->header_write_failed(write_error->message());
        co_return Outcome{VpnError(ErrorKind::WriteError, "Failed to write header: " + write_error->message()), {}};
    }
    observer_->header_sent(header.size(), transport->encrypted());
    logger_->debug(transport->encrypted() ? "VLESS request header sent (TLS encrypted)" : "VLESS request header sent");
    observer_->connect_completed(host, kDestinationPort, transport->encrypted());
    logger_->debug("VLESS connection established - ready for data streaming");

    // The new transport is installed and the state set under one lock, so a transfer never sees
    // Connected without a transport.
    std::lock_guard lock(state_mutex_);
    if (transport_) transport_->close();
    transport_ = std::move(transport);
    state_ = ConnectionState::Connected;
    logger_->info("VLESS connection established successfully");
    co_return Outcome{};
}

// Transfers are allowed only in Connected or Transferring; the first one moves Connected to
// Transferring. Any other state, such as Error after the server ended, sets InvalidState and
// returns nullptr, so callers skip the transfer.
std::shared_ptr<VlessTransport> VlessClient::begin_transfer(const char* what, std::optional<VpnError>& error) {
    std::lock_guard lock(state_mutex_);
    if (state_ != ConnectionState::Connected && state_ != ConnectionState::Transferring) {
        error = VpnError(ErrorKind::InvalidState,
                         std::string("Cannot ") + what + " in state " + connection_state_name(state_));
        return nullptr;
    }
    if (state_ == ConnectionState::Connected) state_ = ConnectionState::Transferring;
    if (!transport_) error = VpnError(ErrorKind::NotRunning);
    return transport_;
}

// Maps what try_send or send returned: nullopt is a timeout that leaves the state alone, an error
// moves Transferring to Error, and success only logs at trace level.
std::optional<VpnError> VlessClient::sent(const VlessTransport& transport, size_t size, const std::optional<Status>& taken) {
    if (!taken) return VpnError(ErrorKind::Timeout, "Packet write timeout");
    if (!taken->ok()) {
        std::lock_guard lock(state_mutex_);
        if (state_ == ConnectionState::Transferring) state_ = ConnectionState::Error;
        return VpnError(ErrorKind::WriteError, "Failed to send packet: " + taken->error().message());
    }
    if (logger_->enabled(EngineLogLevel::Trace)) {
        logger_->trace(std::string(transport.encrypted() ? "Sent encrypted packet: " : "Sent plain packet: ") +
                       std::to_string(size) + " bytes");
    }
    return std::nullopt;
}

// Runs without suspending, so the lock is taken and given back within this call. nullopt asks the
// caller to take the waiting path.
std::optional<VlessClient::Outcome> VlessClient::try_send_now(std::span<const uint8_t> packet) {
    // Another send holds the path: it goes first.
    if (!send_lock_.try_send(boost::system::error_code{})) return std::nullopt;
    // Starts engaged with no error; begin_transfer writes an error into it when transfers are not
    // allowed.
    std::optional<Outcome> out(std::in_place);
    if (auto transport = begin_transfer("send", out->error)) {
        if (auto taken = transport->try_send(packet)) out->error = sent(*transport, packet.size(), *taken);
        else out.reset();  // the queue is full: the caller waits for room
    }
    send_lock_.try_receive([](boost::system::error_code) {});
    return out;
}

// Each packet gets its own kWriteTimeout, covering both the wait for the lock-holder's turn to end
// and the wait for room.
asio::awaitable<VlessClient::Outcome> VlessClient::send_on_strand(std::span<const uint8_t> packet) {
    co_await acquire(send_lock_);
    Outcome out;
    if (auto transport = begin_transfer("send", out.error)) {
        // Taken means written at once, or queued behind the write in flight.
        Deadline deadline(kWriteTimeout);
        const std::optional<Status> taken = co_await transport->send(packet, deadline);
        out.error = sent(*transport, packet.size(), taken);
    }
    send_lock_.try_receive([](boost::system::error_code) {});
    co_return out;
}

// Packets are handed over in runs that end at the first refused packet. Sizes 100, 0, 200: the
// first run is packet 0 alone, then packet 1 is refused, the loop stops with taken 1, and packet 2
// is never looked at.
asio::awaitable<VlessClient::BatchSent> VlessClient::send_batch_on_strand(
    std::span<const std::span<const uint8_t>> packets) {
    co_await acquire(send_lock_);
    BatchSent out;
    if (auto transport = begin_transfer("send", out.error)) {
        while (out.taken < packets.size()) {
            // The packets up to the first one send refuses go together.
            size_t end = out.taken;
            while (end < packets.size() && !refused_packet(packets[end])) ++end;
            if (end == out.taken) {
                out.error = refused_packet(packets[end]);
                break;
            }
            Result<size_t> took = transport->take(packets.subspan(out.taken, end - out.taken));
            // take returns 0 only when bytes already wait, since it always takes one packet into
            // an empty queue; wait_for_room kicks those bytes out and the same run is then tried
            // again.
            if (took && *took == 0) {
                // No room: what waits goes out, and the rest waits for room behind it.
                Deadline deadline(kWriteTimeout);
                if (!co_await transport->wait_for_room(deadline)) {
                    out.error = sent(*transport, packets[out.taken].size(), std::nullopt);
                    break;
                }
                continue;
            }
            if (!took) {
                out.error = sent(*transport, packets[out.taken].size(), Status(took.error()));
                break;
            }
            // Each taken packet goes through sent only for its trace line; success cannot fail
            // there.
            for (size_t k = out.taken; k < out.taken + *took; ++k) (void)sent(*transport, packets[k].size(), Status{});
            out.taken += *took;
        }
        // Runs after an error too, so the packets already taken are written.
        transport->kick();
    }
    send_lock_.try_receive([](boost::system::error_code) {});
    co_return out;
}

// The framer's buffer is offered kMaxPacket bytes of room and only the bytes read are committed. A
// read error or EOF ends the connection's state; a timeout leaves it as it is.
asio::awaitable<std::optional<VpnError>> VlessClient::read_more(VlessTransport& transport, Deadline& deadline) {
    // Read straight into the framer's buffer; a read cut short by the deadline loses nothing.
    auto space = framer_.prepare(kMaxPacket);
    const std::optional<Result<size_t>> got = co_await transport.read(space, deadline);
    if (!got) {
        logger_->trace("Read timeout - no data available");
        co_return VpnError(ErrorKind::Timeout, "Packet read timeout");
    }
    if (!*got) {
        logger_->debug("Read error: " + got->error().message());
        connection_ended();
        co_return VpnError(ErrorKind::ReadError, "Failed to receive packet: " + got->error().message());
    }
    if (**got == 0) {
        logger_->trace("No data available (EOF) - connection idle");
        connection_ended();
        co_return VpnError(ErrorKind::NoDataAvailable);
    }
    framer_.commit(**got);
    co_return std::nullopt;
}

// Collects every packet the framer already holds and reads from the transport only when it holds
// none, looping until at least one packet is framed or an error comes.
asio::awaitable<VlessClient::Outcome> VlessClient::receive_views_on_strand() {
    co_await acquire(receive_lock_);
    Outcome out;
    received_.clear();
    auto transport = begin_transfer("receive", out.error);
    // One time limit for the whole receive, however many reads it takes to complete a packet.
    Deadline deadline(kReadTimeout);
    while (transport && !out.error) {
        for (;;) {
            auto framed = framer_.next_view();
            if (!framed) {
                // Packets framed before the fault go first; the fault comes again next time.
                if (received_.empty()) out.error = VpnError(ErrorKind::VlessProtocolError, framed.error().message());
                break;
            }
            if (!*framed) break;
            received_.push_back(**framed);
        }
        if (!received_.empty() || out.error) break;
        out.error = co_await read_more(*transport, deadline);
    }
    if (!received_.empty() && logger_->enabled(EngineLogLevel::Trace)) {
        for (const auto packet : received_) {
            logger_->trace(std::string(transport->encrypted() ? "Received encrypted packet: " : "Received plain packet: ") +
                           std::to_string(packet.size()) + " bytes");
        }
    }
    receive_lock_.try_receive([](boost::system::error_code) {});
    co_return out;
}

// Returns exactly one packet per call; a framing error is returned at once, as no packet comes
// before it here.
asio::awaitable<VlessClient::Outcome> VlessClient::receive_on_strand() {
    co_await acquire(receive_lock_);
    Outcome out;
    auto transport = begin_transfer("receive", out.error);
    // One time limit for the whole receive, however many reads it takes to complete a packet.
    Deadline deadline(kReadTimeout);
    // Loops only while a transport was handed out and no error has come; a partial packet leads to
    // another read against the same deadline.
    while (transport && !out.error) {
        auto framed = framer_.next_packet();
        if (!framed) {
            out.error = VpnError(ErrorKind::VlessProtocolError, framed.error().message());
            break;
        }
        if (*framed) {
            out.data = std::move(**framed);
            if (logger_->enabled(EngineLogLevel::Trace)) {
                logger_->trace(
                    std::string(transport->encrypted() ? "Received encrypted packet: " : "Received plain packet: ") +
                    std::to_string(out.data.size()) + " bytes");
            }
            break;
        }
        out.error = co_await read_more(*transport, deadline);
    }
    receive_lock_.try_receive([](boost::system::error_code) {});
    co_return out;
}

// Only Connected or Transferring move to Error, so Closing, Closed and an existing Error are left
// as they are.
void VlessClient::connection_ended() {
    // The server's end is reported once; the connection stays over until disconnect.
    std::lock_guard lock(state_mutex_);
    if (state_ == ConnectionState::Connected || state_ == ConnectionState::Transferring) state_ = ConnectionState::Error;
}

// Closed makes this a no-op. The transport is taken out under the lock, so transport_ is empty
// from here on, and Closing makes begin_transfer refuse new transfers. The flush result is
// ignored: the transport closes either way.
asio::awaitable<VlessClient::Outcome> VlessClient::disconnect_on_strand() {
    std::shared_ptr<VlessTransport> transport;
    {
        std::lock_guard lock(state_mutex_);
        if (state_ == ConnectionState::Closed) co_return Outcome{};
        logger_->info("Disconnecting VLESS client");
        state_ = ConnectionState::Closing;
        transport = std::move(transport_);
    }
    if (transport) {
        // Packets already taken go out first, within the time a send may take; closing then
        // ends a receive that is waiting for the server.
        Deadline deadline(kWriteTimeout);
        (void)co_await transport->flush(deadline);
        transport->close();
    }
    std::lock_guard lock(state_mutex_);
    state_ = ConnectionState::Closed;
    logger_->info("VLESS client disconnected");
    co_return Outcome{};
}

}  // namespace zelk::engine::vless
