// VlessTransport over one end of a loopback connection, the test holding the other end as a
// raw socket (opening REALITY records with the same application secrets): a lone packet is on
// the wire when send returns, a burst leaves in full records, a full queue makes a sender wait
// and then give up without taking its packet, and a read cut short by its deadline loses
// nothing.

#include "engine/src/vless/transport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "engine/tests/reality/peer_fixture.h"

namespace zelk::engine::vless {
namespace {

using reality::Bytes;
using reality::ByteView;
using reality::CipherSuite;
using reality::KeySchedule;
using reality::RecordCipher;

enum class Mode { Plain, Reality };

struct Schedule {
    Schedule() {
        ks.derive_handshake_secrets(Bytes(32, 1), Bytes(32, 2));
        ks.derive_application_secrets(Bytes(32, 3));
    }
    KeySchedule ks{crypto::Hash::Sha256};
};

constexpr auto kSuite = CipherSuite::Aes128GcmSha256;

// A packet whose bytes say which one it is, so order and loss both show.
Bytes numbered(size_t n, size_t size = 1500) {
    Bytes p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(n * 7 + i);
    return p;
}

// The plaintext a peer got, and with REALITY the data size of each record.
struct Received {
    Bytes data;
    std::vector<size_t> records;
};

// A transport on one end of a loopback connection; the test holds the other end.
struct Link {
    Link(asio::io_context& io, Mode mode) : peer(io), mode_(mode) {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        acceptor.accept(peer);
        auto strand = asio::make_strand(io.get_executor());
        if (mode == Mode::Plain) {
            transport = std::make_shared<VlessTransport>(strand, std::move(client), std::make_shared<Logger>());
        } else {
            transport = std::make_shared<VlessTransport>(
                strand, std::make_unique<reality::RealityStream>(std::move(client), schedule.ks, kSuite, Bytes{}),
                std::make_shared<Logger>());
        }
    }

    // What the peer makes of raw bytes from the wire.
    Received decode(const Bytes& wire) const {
        if (mode_ == Mode::Plain) return {wire, {}};
        RecordCipher opener(reality::traffic_keys_from_secret(kSuite, schedule.ks.client_application_traffic_secret()));
        Received out;
        for (size_t at = 0; at + 5 <= wire.size();) {
            const size_t length = reality::get_u16(&wire[at + 3]);
            Bytes body(wire.begin() + static_cast<std::ptrdiff_t>(at + 5),
                       wire.begin() + static_cast<std::ptrdiff_t>(at + 5 + length));
            auto opened = opener.open(ByteView(&wire[at], 5), body);
            EXPECT_TRUE(opened.ok());
            if (!opened) break;
            out.data.insert(out.data.end(), opened->data.begin(), opened->data.end());
            out.records.push_back(opened->data.size());
            at += 5 + length;
        }
        return out;
    }

    // Reads until the transport closes, on a thread of its own.
    void start_reading() {
        reader = std::thread([this] {
            boost::system::error_code ec;
            asio::read(peer, asio::dynamic_buffer(wire), ec);
        });
    }
    Received received() {
        reader.join();
        return decode(wire);
    }

    // What the peer's seal of data looks like on the wire (REALITY), or data itself.
    Bytes from_server(const std::string& text) const {
        const Bytes data(text.begin(), text.end());
        if (mode_ == Mode::Plain) return data;
        RecordCipher sealer(reality::traffic_keys_from_secret(kSuite, schedule.ks.server_application_traffic_secret()));
        Bytes out;
        EXPECT_TRUE(sealer.seal(reality::kContentApplicationData, data, out).ok());
        return out;
    }

    Schedule schedule;
    tcp::socket peer;
    std::shared_ptr<VlessTransport> transport;
    std::thread reader;
    Bytes wire;

private:
    Mode mode_;
};

// Runs a coroutine on io, where the link's sockets and strand live, until nothing is left to do.
template <class F>
void run_on(asio::io_context& io, F make) {
    std::exception_ptr error;
    asio::co_spawn(io, make(), [&](std::exception_ptr e) { error = e; });
    io.run();
    io.restart();
    if (error) std::rethrow_exception(error);
}

class VlessTransportTest : public ::testing::TestWithParam<Mode> {};

// With the link idle, the first packet is on the wire before send returns: nothing has to run
// afterwards for it to leave.
TEST_P(VlessTransportTest, LonePacketLeavesAtOnce) {
    asio::io_context io;  // never run
    Link link(io, GetParam());
    const Bytes packet = numbered(1);
    auto taken = link.transport->try_send(packet);
    ASSERT_TRUE(taken && taken->ok());

    const size_t expected = GetParam() == Mode::Plain ? packet.size() : 5 + packet.size() + 1 + 16;
    Bytes wire(expected);
    size_t got = 0;
    while (got < expected) {
        pollfd p{link.peer.native_handle(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "the packet did not leave";
        got += link.peer.read_some(asio::buffer(wire.data() + got, expected - got));
    }
    EXPECT_EQ(link.decode(wire).data, packet);
}

// Packets handed over while a write is in flight leave together: with REALITY in records of
// up to 16384 bytes, far fewer than the packets, and all in order.
TEST_P(VlessTransportTest, BurstLeavesInFullRecords) {
    asio::io_context io;
    Link link(io, GetParam());
    link.start_reading();
    Bytes sent;
    run_on(io, [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < 100; ++i) {
            const Bytes p = numbered(i);
            Deadline deadline(std::chrono::seconds(10));
            auto taken = co_await link.transport->send(p, deadline);
            EXPECT_TRUE(taken && taken->ok());
            sent.insert(sent.end(), p.begin(), p.end());
        }
        Deadline deadline(std::chrono::seconds(10));
        auto flushed = co_await link.transport->flush(deadline);
        EXPECT_TRUE(flushed && flushed->ok());
        link.transport->close();
    });
    const Received got = link.received();
    EXPECT_EQ(got.data, sent);
    if (GetParam() == Mode::Reality) {
        // The first packet alone, then batches of the queue (at most 64 KiB) cut into records.
        ASSERT_FALSE(got.records.empty());
        EXPECT_EQ(got.records.front(), 1500u);
        EXPECT_LE(got.records.size(), 12u);
        EXPECT_LE(*std::max_element(got.records.begin(), got.records.end()), reality::kMaxPlaintextFragment);
    }
}

// A burst handed over whole (the outbound loop's pass: packets end to end in one buffer, as
// drained from the ring, and a few from elsewhere) is taken as far as there is room and leaves
// in order, with REALITY in full records sealed across the packets.
TEST_P(VlessTransportTest, BurstTakenWholeLeavesInFullRecords) {
    asio::io_context io;
    Link link(io, GetParam());
    link.start_reading();
    Bytes ring;
    for (size_t i = 0; i < 90; ++i) {
        const Bytes p = numbered(i);
        ring.insert(ring.end(), p.begin(), p.end());
    }
    const Bytes apart[] = {numbered(90, 20), numbered(91), numbered(92, 700)};
    std::vector<std::span<const uint8_t>> burst;
    for (size_t i = 0; i < 90; ++i) burst.push_back(ByteView(ring).subspan(i * 1500, 1500));
    for (const Bytes& p : apart) burst.emplace_back(p);
    Bytes sent = ring;
    for (const Bytes& p : apart) sent.insert(sent.end(), p.begin(), p.end());
    run_on(io, [&]() -> asio::awaitable<void> {
        for (size_t at = 0; at < burst.size();) {
            auto took = link.transport->take(std::span(burst).subspan(at));
            EXPECT_TRUE(took.ok());
            if (!took) co_return;
            if (*took == 0) {
                Deadline deadline(std::chrono::seconds(10));
                EXPECT_TRUE(co_await link.transport->wait_for_room(deadline));
            }
            at += *took;
        }
        link.transport->kick();
        Deadline deadline(std::chrono::seconds(10));
        auto flushed = co_await link.transport->flush(deadline);
        EXPECT_TRUE(flushed && flushed->ok());
        link.transport->close();
    });
    const Received got = link.received();
    EXPECT_EQ(got.data, sent);
    if (GetParam() == Mode::Reality) {
        // 137,220 bytes taken at most 64 KiB at a time: a handful of records, full but for the
        // last of each take.
        EXPECT_LE(got.records.size(), 12u);
        EXPECT_GE(got.records.size(), 9u);
        EXPECT_LE(*std::max_element(got.records.begin(), got.records.end()), reality::kMaxPlaintextFragment);
        EXPECT_GE(std::count(got.records.begin(), got.records.end(), reality::kMaxPlaintextFragment), 6);
    }
}

// The peer writes the first 3 bytes of wire, lets a short read give up (with REALITY: the
// record is not whole yet), then writes the rest; what the reads gave, joined.
asio::awaitable<std::string> read_in_two_parts(Link& link, Bytes wire, bool plain) {
    Bytes buf(65535);
    asio::write(link.peer, asio::buffer(wire.data(), 3));
    // Plain bytes are there already: only the read inside a record is to give up, so only that
    // one gets the short deadline.
    Deadline short_one(plain ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(100));
    const auto first = co_await link.transport->read(buf, short_one);
    std::string text;
    if (plain) {
        // Plain bytes are data as they come.
        if (!first || !*first || **first != 3) co_return "first read";
        text.assign(buf.begin(), buf.begin() + 3);
    } else if (first) {
        co_return "a read inside a record did not wait";
    }
    asio::write(link.peer, asio::buffer(wire.data() + 3, wire.size() - 3));
    Deadline long_one(std::chrono::seconds(10));
    const auto second = co_await link.transport->read(buf, long_one);
    if (!second || !*second) co_return "second read";
    text.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**second));
    co_return text;
}

// A read whose deadline passes gives up; bytes that arrive later, even the rest of a record
// that had begun, are all read by the next one.
TEST_P(VlessTransportTest, ReadCutShortLosesNothing) {
    asio::io_context io;
    Link link(io, GetParam());
    std::string outcome;
    run_on(io, [&]() -> asio::awaitable<void> {
        outcome = co_await read_in_two_parts(link, link.from_server("through the tunnel"), GetParam() == Mode::Plain);
    });
    EXPECT_EQ(outcome, "through the tunnel");
}

INSTANTIATE_TEST_SUITE_P(Transports, VlessTransportTest, ::testing::Values(Mode::Plain, Mode::Reality),
                         [](const auto& param_info) { return param_info.param == Mode::Plain ? "Plain" : "Reality"; });

// A peer that reads nothing: once the socket and the queue are full a send waits and then
// gives up without taking its packet, so memory stays bounded; when the peer reads again the
// next send goes through, and the peer gets exactly what was taken, in order.
TEST(VlessTransport, FullQueueHoldsTheSenderBack) {
    asio::io_context io;
    Link link(io, Mode::Plain);
    Bytes taken_bytes;
    bool gave_up = false;
    run_on(io, [&]() -> asio::awaitable<void> {
        for (size_t i = 0; i < 100000 && !gave_up; ++i) {
            const Bytes p = numbered(i);
            Deadline deadline(std::chrono::milliseconds(200));
            auto taken = co_await link.transport->send(p, deadline);
            if (!taken) {
                gave_up = true;
            } else {
                EXPECT_TRUE(taken->ok());
                taken_bytes.insert(taken_bytes.end(), p.begin(), p.end());
            }
        }
        if (!gave_up) co_return;
        // The peer reads again.
        link.start_reading();
        const Bytes p = numbered(999);
        Deadline deadline(std::chrono::seconds(10));
        auto taken = co_await link.transport->send(p, deadline);
        EXPECT_TRUE(taken && taken->ok());
        taken_bytes.insert(taken_bytes.end(), p.begin(), p.end());
        auto flushed = co_await link.transport->flush(deadline);
        EXPECT_TRUE(flushed && flushed->ok());
        link.transport->close();
    });
    ASSERT_TRUE(gave_up) << "sends never waited: " << taken_bytes.size() << " bytes taken";
    EXPECT_TRUE(link.received().data == taken_bytes);
}

}  // namespace
}  // namespace zelk::engine::vless
