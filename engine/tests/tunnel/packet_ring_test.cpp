// The stand-in wintun.dll's packet ring: order, room, padding at the end of the buffer and
// out-of-order commits and releases.

#include "engine/standins/wintun/packet_ring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace zelk::wintun_standin {
namespace {

constexpr uint32_t kCapacity = 0x20000;

uint8_t* put(PacketRing& ring, uint32_t size, uint8_t fill) {
    uint8_t* p = ring.reserve(size);
    if (p != nullptr) {
        std::memset(p, fill, size);
        ring.commit(p);
    }
    return p;
}

TEST(PacketRing, FillsUpAndGivesRoomBackAsTheOldestAreReleased) {
    PacketRing ring(kCapacity);
    // 1500 bytes take 1512 with their header: 86 fit in 128 KiB.
    int stored = 0;
    while (put(ring, 1500, static_cast<uint8_t>(stored))) ++stored;
    EXPECT_EQ(stored, 86);
    uint32_t size = 0;
    uint8_t* first = ring.take(size);
    uint8_t* second = ring.take(size);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(second[1499], 1);
    // The second released first frees nothing: room comes back from the oldest packet on.
    ring.release(second);
    EXPECT_EQ(ring.reserve(1500), nullptr);
    ring.release(first);
    EXPECT_NE(put(ring, 1500, 0xAA), nullptr);
    EXPECT_NE(put(ring, 1500, 0xBB), nullptr);
    EXPECT_EQ(ring.reserve(1500), nullptr);
}

TEST(PacketRing, PacketsKeepTheirBytesAndOrderAcrossTheEnd) {
    PacketRing ring(kCapacity);
    std::deque<std::vector<uint8_t>> model;
    uint32_t seed = 7;
    // Sizes that never divide the buffer evenly, so packets keep meeting its end.
    for (int round = 0; round < 20000; ++round) {
        seed = seed * 1103515245 + 12345;
        const uint32_t size = 1 + (seed >> 8) % 9000;
        if (uint8_t* p = ring.reserve(size)) {
            std::vector<uint8_t> bytes(size);
            for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed >> (i % 24));
            std::memcpy(p, bytes.data(), size);
            ring.commit(p);
            model.push_back(std::move(bytes));
        }
        // Take two times in three: the ring fills up and then runs full, with room coming back
        // at whatever place its oldest packet sat.
        if ((seed >> 16) % 3 != 0) {
            uint32_t got = 0;
            uint8_t* p = ring.take(got);
            if (model.empty()) {
                ASSERT_EQ(p, nullptr);
                continue;
            }
            ASSERT_NE(p, nullptr) << round;
            ASSERT_EQ(got, model.front().size());
            ASSERT_EQ(std::memcmp(p, model.front().data(), got), 0) << round;
            ring.release(p);
            model.pop_front();
        }
    }
}

TEST(PacketRing, AnUncommittedPacketHoldsBackTheOnesBehindIt) {
    PacketRing ring(kCapacity);
    uint8_t* a = ring.reserve(100);
    uint8_t* b = ring.reserve(200);
    ring.commit(b);
    uint32_t size = 0;
    EXPECT_EQ(ring.take(size), nullptr);
    EXPECT_FALSE(ring.drained());
    ring.commit(a);
    EXPECT_EQ(ring.take(size), a);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(ring.take(size), b);
    EXPECT_EQ(size, 200u);
    EXPECT_TRUE(ring.drained());
}

// The two sides share only atomics: a producer and a consumer on two threads, the consumer
// releasing in pairs in reverse order, move every packet whole and in order.
TEST(PacketRing, AProducerAndAConsumerOnTwoThreads) {
    PacketRing ring(kCapacity);
    constexpr uint32_t kPackets = 200000;
    auto size_of = [](uint32_t i) { return 8 + (i * 2654435761u) % 3000; };
    std::thread producer([&] {
        for (uint32_t i = 0; i < kPackets; ++i) {
            const uint32_t size = size_of(i);
            uint8_t* p;
            while ((p = ring.reserve(size)) == nullptr) std::this_thread::yield();
            std::memcpy(p, &i, sizeof i);
            std::memset(p + sizeof i, static_cast<int>(i & 0xff), size - sizeof i);
            ring.commit(p);
        }
    });
    uint32_t bad = 0;
    uint8_t* held = nullptr;
    for (uint32_t i = 0; i < kPackets; ++i) {
        uint32_t size = 0;
        uint8_t* p;
        while ((p = ring.take(size)) == nullptr) std::this_thread::yield();
        uint32_t seq = 0;
        std::memcpy(&seq, p, sizeof seq);
        if (seq != i || size != size_of(i) || p[size - 1] != static_cast<uint8_t>(i & 0xff)) ++bad;
        if (held == nullptr) {
            held = p;
        } else {
            ring.release(p);
            ring.release(held);
            held = nullptr;
        }
    }
    if (held != nullptr) ring.release(held);
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(ring.drained());
}

}  // namespace
}  // namespace zelk::wintun_standin
