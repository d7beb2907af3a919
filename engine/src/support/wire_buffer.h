#pragma once
// Bytes on their way to the socket: a buffer that grows without filling what it adds, because
// whoever grows it writes every byte (a record is sealed straight into it), and that keeps its
// storage from use to use, so a busy link allocates once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace zelk::engine {

class WireBuffer {
public:
    WireBuffer() = default;
    WireBuffer(const WireBuffer&) = delete;
    WireBuffer& operator=(const WireBuffer&) = delete;

    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const uint8_t> bytes() const { return {data_.get(), size_}; }

    // n more bytes at the end, not initialised: the caller writes all of them.
    uint8_t* extend(size_t n) {
        if (n > capacity_ - size_) grow(size_ + n);
        uint8_t* at = data_.get() + size_;
        size_ += n;
        return at;
    }
    // Drops the bytes from size on (a record whose sealing failed).
    void truncate(size_t size) { size_ = std::min(size, size_); }
    void clear() { size_ = 0; }
    void swap(WireBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void grow(size_t needed) {
        const size_t capacity = std::max({needed, 2 * capacity_, size_t{4096}});
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);  // default-initialised: not zeroed
        if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
        data_ = std::move(bigger);
        capacity_ = capacity;
    }

    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace zelk::engine
