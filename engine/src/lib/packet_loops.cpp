#include "engine/src/lib/packet_loops.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/src/lib/drop_report.h"
#include "engine/src/lib/server_link.h"

namespace zelk::engine {

namespace asio = boost::asio;

namespace {

// Whole seconds since 1970; 0 for a clock set before it.
uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

bool idle(const VpnError& e) { return e.kind() == ErrorKind::Timeout || e.kind() == ErrorKind::NoDataAvailable; }

}  // namespace

RunState::RunState(asio::any_io_executor strand)
    : strand_(strand), pause_(strand), ended_(strand, asio::steady_timer::time_point::max()) {}

void RunState::request_stop() {
    stopping_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->pause_.cancel(); });
}

asio::awaitable<void> RunState::pause(std::chrono::milliseconds limit) {
    if (stopping_) co_return;
    pause_.expires_after(limit);
    co_await pause_.async_wait(asio::as_tuple(asio::use_awaitable));
}

void RunState::loop_ended() {
    if (--live_ == 0) ended_.cancel();
}

asio::awaitable<bool> RunState::wait_ended_on_strand(std::chrono::milliseconds limit) {
    if (live_ > 0) {
        ended_.expires_after(limit);
        co_await ended_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return live_ == 0;
}

asio::awaitable<bool> RunState::wait_ended(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(strand_, wait_ended_on_strand(limit), asio::use_awaitable);
}

namespace {

// Hands the packets to the server in order; a packet the client refuses is logged and the rest
// go on. Counts what was taken.
asio::awaitable<void> send_all(std::span<const std::span<const uint8_t>> packets, ServerLink& client, Logger& logger,
                               AsyncCell<EngineStats>& stats) {
    uint64_t count = 0, bytes = 0;
    for (size_t at = 0; at < packets.size();) {
        auto sent = co_await client.send_batch(packets.subspan(at));
        for (size_t k = at; k < at + sent.taken; ++k) bytes += packets[k].size();
        count += sent.taken;
        at += sent.taken;
        if (sent.error) {
            logger.error("Failed to send packet: " + sent.error->message());
            ++at;
        }
    }
    if (count == 0) co_return;
    auto guard = co_await stats.lock.lock();
    stats.value.packets_sent += count;
    stats.value.bytes_sent += bytes;
    stats.value.last_activity = now_seconds();
}

}  // namespace

asio::awaitable<void> outbound_loop(std::shared_ptr<RunState> run, std::shared_ptr<TunInterface> tun,
                                    std::shared_ptr<Router> router, std::shared_ptr<ServerLink> client,
                                    std::shared_ptr<Logger> logger, std::shared_ptr<AsyncCell<EngineStats>> stats) {
    PacketBatch batch;
    std::vector<std::span<const uint8_t>> forward;
    while (!run->stopping()) {
        // A burst is drained from the ring before its packets go on, so that they leave in
        // one write to the server rather than one each.
        batch.clear();
        const std::optional<VpnError> ended = co_await tun->read_packets(batch, kMaxBatch);
        forward.clear();
        for (size_t i = 0; i < batch.size(); ++i) {
            const auto packet = batch[i];
            auto routed = router->route(packet);
            if (!routed) {
                logger->error("Routing error: " + routed.error().message());
            } else if (!*routed) {
                logger->debug("Packet blocked by routing rules");
            } else {
                forward.push_back(packet);
            }
        }
        if (!forward.empty()) co_await send_all(forward, *client, *logger, *stats);
        if (!ended) continue;  // the batch is full: more packets wait
        if (idle(*ended)) {
            // The ring ran empty: wait for Wintun to signal the next packet, at most kIdleWait.
            co_await tun->wait_for_packets(kIdleWait);
            continue;
        }
        if (run->stopping()) break;
        logger->error("Failed to read from TUN: " + ended->message());
        // The session is over: nothing more will come from it.
        if (tun->session_over()) break;
        co_await run->pause(kIdleWait);
    }
    logger->info("Outbound packet loop terminated");
    run->loop_ended();
}

asio::awaitable<void> inbound_loop(std::shared_ptr<RunState> run, std::shared_ptr<ServerLink> client,
                                   std::shared_ptr<TunInterface> tun, std::shared_ptr<Logger> logger,
                                   std::shared_ptr<AsyncCell<EngineStats>> stats) {
    TunInterface::WriteOutcome written;
    // A full ring refuses packet after packet under load: counted, not logged one by one.
    DropReport drops(logger, "Failed to write to TUN");
    while (!run->stopping()) {
        // Every packet the data from the server completes, written to the adapter together.
        auto data = co_await client->receive_batch();
        if (!data) {
            if (run->stopping()) break;
            const VpnError& e = data.error();
            if (!idle(e)) logger->error("Failed to receive from VLESS: " + e.message());
            if (client->connection_over()) {
                // The server ended the connection (or it broke): no receive will bring anything
                // again, so the loop ends instead of asking every 100 ms.
                if (e.kind() == ErrorKind::NoDataAvailable) {
                    logger->error("Failed to receive from VLESS: " +
                                  VpnError(ErrorKind::ConnectionLost, "the server closed the connection").message());
                }
                break;
            }
            co_await run->pause(kIdleWait);
            continue;
        }
        written = {};
        co_await tun->write_packets(*data, written);
        for (const VpnError& e : written.failures) drops.dropped(e);
        drops.tick();
        if (written.packets == 0) continue;
        auto guard = co_await stats->lock.lock();
        stats->value.packets_received += written.packets;
        stats->value.bytes_received += written.bytes;
        stats->value.last_activity = now_seconds();
    }
    drops.flush();
    logger->info("Inbound packet loop terminated");
    run->loop_ended();
}

}  // namespace zelk::engine
