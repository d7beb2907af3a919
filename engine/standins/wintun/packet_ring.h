#pragma once
// One of a session's two packet rings, kept the way Wintun keeps its rings: packets end to end
// in one buffer of the session's capacity, each behind a small header. The producer reserves
// room and commits the packet once it is filled (sends may commit out of the order they
// reserved); the consumer takes committed packets in reservation order and releases them in
// any order; room comes back as the oldest packets are released. A packet that does not fit
// before the end of the buffer starts at its beginning, behind a padding entry.
//
// The two sides share nothing but atomics, so a producer and a consumer on two threads never
// wait for each other. Producers take turns (the caller holds a lock of the producing side),
// and so do consumers.

#include <atomic>
#include <cstdint>
#include <memory>

namespace zelk::wintun_standin {

class PacketRing {
public:
    // capacity: a power of two, at least 128 KiB (the session checked it).
    explicit PacketRing(uint32_t capacity)
        : capacity_(capacity), buffer_(std::make_unique_for_overwrite<uint64_t[]>(capacity / sizeof(uint64_t))) {}

    // ---- the producing side ----

    // Room for a packet of size bytes, or nullptr while the ring is too full for it.
    uint8_t* reserve(uint32_t size) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t need = entry_size(size);
        const uint64_t offset = tail % capacity_;
        const uint64_t pad = offset + need > capacity_ ? capacity_ - offset : 0;
        if (tail + pad + need - head_.load(std::memory_order_acquire) > capacity_) return nullptr;
        if (pad > 0) set_header(tail, static_cast<uint32_t>(pad), kPad);
        Header* h = set_header(tail + pad, size, kReserved);
        tail_.store(tail + pad + need, std::memory_order_seq_cst);
        return reinterpret_cast<uint8_t*>(h + 1);
    }

    void commit(uint8_t* packet) { state(header_of(packet)).store(kCommitted, std::memory_order_seq_cst); }

    // ---- the consuming side ----

    // The next packet in reservation order once it is committed, else nullptr.
    uint8_t* take(uint32_t& size) {
        const uint64_t tail = tail_.load(std::memory_order_seq_cst);
        while (taken_ < tail) {
            Header* h = header_at(taken_);
            const uint32_t s = state(h).load(std::memory_order_seq_cst);
            if (s == kPad) {
                taken_ += h->size;
                continue;
            }
            if (s != kCommitted) return nullptr;
            state(h).store(kTaken, std::memory_order_relaxed);
            size = h->size;
            taken_ += entry_size(h->size);
            return reinterpret_cast<uint8_t*>(h + 1);
        }
        return nullptr;
    }

    void release(const uint8_t* packet) {
        state(header_of(packet)).store(kReleased, std::memory_order_relaxed);
        uint64_t head = head_.load(std::memory_order_relaxed);
        while (head < taken_) {
            Header* h = header_at(head);
            const uint32_t s = state(h).load(std::memory_order_relaxed);
            if (s == kPad) head += h->size;
            else if (s == kReleased) head += entry_size(h->size);
            else break;
        }
        // Room goes back to the producer only once the consumer is done with these bytes.
        head_.store(head, std::memory_order_release);
    }

    // Nothing reserved and not yet taken.
    bool drained() const { return taken_ == tail_.load(std::memory_order_seq_cst); }

    // Whether take would give a packet now.
    bool ready() {
        const uint64_t tail = tail_.load(std::memory_order_seq_cst);
        for (uint64_t at = taken_; at < tail;) {
            Header* h = header_at(at);
            const uint32_t s = state(h).load(std::memory_order_seq_cst);
            if (s != kPad) return s == kCommitted;
            at += h->size;
        }
        return false;
    }

private:
    struct Header {
        uint32_t size;  // the packet's length; a padding entry's whole length
        uint32_t state;
    };
    static constexpr uint32_t kReserved = 0, kCommitted = 1, kTaken = 2, kReleased = 3, kPad = 4;

    static uint64_t entry_size(uint32_t size) { return sizeof(Header) + ((uint64_t{size} + 7) & ~uint64_t{7}); }
    static std::atomic_ref<uint32_t> state(Header* h) { return std::atomic_ref<uint32_t>(h->state); }
    Header* header_at(uint64_t offset) {
        return reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(buffer_.get()) + offset % capacity_);
    }
    Header* set_header(uint64_t offset, uint32_t size, uint32_t s) {
        Header* h = header_at(offset);
        h->size = size;
        state(h).store(s, std::memory_order_relaxed);
        return h;
    }
    static Header* header_of(const uint8_t* packet) { return reinterpret_cast<Header*>(const_cast<uint8_t*>(packet)) - 1; }

    const uint64_t capacity_;
    std::unique_ptr<uint64_t[]> buffer_;  // 8-byte aligned, as the headers need; pages touched as used
    // Byte offsets that only grow: released up to head_, taken up to taken_, reserved up to tail_.
    std::atomic<uint64_t> head_{0};  // written by the consumer, read by the producer
    uint64_t taken_ = 0;             // the consumer's own
    std::atomic<uint64_t> tail_{0};  // written by the producer, read by the consumer
};

}  // namespace zelk::wintun_standin
