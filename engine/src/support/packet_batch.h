#pragma once
// The packets one pass of a packet loop carries: their bytes end to end in one buffer that is
// kept from pass to pass, so a burst costs no allocation per packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::engine {

class PacketBatch {
public:
    void clear() {
        bytes_.clear();
        ends_.clear();
    }
    bool empty() const { return ends_.empty(); }
    size_t size() const { return ends_.size(); }
    size_t byte_count() const { return bytes_.size(); }
    std::span<const uint8_t> operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + begin, ends_[i] - begin};
    }

    // A reader appends a packet's bytes to buffer() and then closes it.
    std::vector<uint8_t>& buffer() { return bytes_; }
    void close_packet() { ends_.push_back(bytes_.size()); }

private:
    std::vector<uint8_t> bytes_;
    std::vector<size_t> ends_;
};

}  // namespace zelk::engine
