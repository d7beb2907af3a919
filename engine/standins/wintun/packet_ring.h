#pragma once
// One of a session's two packet rings, kept the way Wintun keeps its rings: packets end to end
// in one buffer of the session's capacity, each behind a small header. The producer reserves
// room and commits the packet once it is filled (sends may commit out of the order they
// reserved); the consumer takes committed packets in reservation order and releases them in
// any order; room comes back as the oldest packets are released. A packet that does not fit
// before the end of the buffer starts at its beginning, behind a padding entry.
//
// Not thread-safe by itself: the session guards each ring with a mutex.

#include <cstdint>
#include <memory>

namespace zelk::wintun_standin {

class PacketRing {
public:
    // capacity: a power of two, at least 128 KiB (the session checked it).
    explicit PacketRing(uint32_t capacity)
        : capacity_(capacity), buffer_(std::make_unique_for_overwrite<uint64_t[]>(capacity / sizeof(uint64_t))) {}

    // Room for a packet of size bytes, or nullptr while the ring is too full for it.
    uint8_t* reserve(uint32_t size) {
        const uint64_t capacity = capacity_;
        const uint64_t need = entry_size(size);
        const uint64_t offset = tail_ % capacity;
        const uint64_t pad = offset + need > capacity ? capacity - offset : 0;
        if (tail_ + pad + need - head_ > capacity) return nullptr;
        if (pad > 0) {
            *header_at(tail_) = Header{static_cast<uint32_t>(pad), kPad};
            tail_ += pad;
        }
        Header* h = header_at(tail_);
        *h = Header{size, kReserved};
        tail_ += need;
        return reinterpret_cast<uint8_t*>(h + 1);
    }

    void commit(uint8_t* packet) { header_of(packet)->state = kCommitted; }

    // The next packet in reservation order once it is committed, else nullptr.
    uint8_t* take(uint32_t& size) {
        while (taken_ < tail_) {
            Header* h = header_at(taken_);
            if (h->state == kPad) {
                taken_ += h->size;
                continue;
            }
            if (h->state != kCommitted) return nullptr;
            h->state = kTaken;
            size = h->size;
            taken_ += entry_size(h->size);
            return reinterpret_cast<uint8_t*>(h + 1);
        }
        return nullptr;
    }

    void release(const uint8_t* packet) {
        header_of(packet)->state = kReleased;
        while (head_ < taken_) {
            const Header* h = header_at(head_);
            if (h->state == kPad) head_ += h->size;
            else if (h->state == kReleased) head_ += entry_size(h->size);
            else break;
        }
    }

    // Nothing reserved and not yet taken.
    bool drained() const { return taken_ == tail_; }

private:
    struct Header {
        uint32_t size;  // the packet's length; a padding entry's whole length
        uint32_t state;
    };
    static constexpr uint32_t kReserved = 0, kCommitted = 1, kTaken = 2, kReleased = 3, kPad = 4;

    static uint64_t entry_size(uint32_t size) { return sizeof(Header) + ((uint64_t{size} + 7) & ~uint64_t{7}); }
    Header* header_at(uint64_t offset) {
        return reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(buffer_.get()) + offset % capacity_);
    }
    static Header* header_of(const uint8_t* packet) {
        return reinterpret_cast<Header*>(const_cast<uint8_t*>(packet)) - 1;
    }

    uint64_t capacity_;
    std::unique_ptr<uint64_t[]> buffer_;  // 8-byte aligned, as the headers need; pages touched as used
    // Byte offsets that only grow: released up to head_, taken up to taken_, reserved up to tail_.
    uint64_t head_ = 0;
    uint64_t taken_ = 0;
    uint64_t tail_ = 0;
};

}  // namespace zelk::wintun_standin
