#include "engine/standins/wintun/session.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace zelk::wintun_standin {
namespace {

// The largest packet Wintun carries.
constexpr uint32_t kMaxPacket = 0xFFFF;
// Packets the sending thread takes from the ring in one go.
constexpr size_t kSendBatch = 64;

int make_eventfd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

void set_event(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void reset_event(int fd) {
    uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
}

}  // namespace

Session::Session(uint32_t capacity, int tun) : tun_(tun), rx_(capacity), tx_(capacity) {
    event_ = make_eventfd();
    if (tun_ < 0) return;
    try {
        wake_ = make_eventfd();
        receiver_ = std::thread([this] { receive_loop(); });
        pthread_setname_np(receiver_.native_handle(), "wintun-rx");
        sender_ = std::thread([this] { send_loop(); });
        pthread_setname_np(sender_.native_handle(), "wintun-tx");
    } catch (...) {
        stop();
        throw;
    }
}

Session::~Session() { stop(); }

void Session::stop() {
    stopping_ = true;
    sender_idle_.store(0);
    sender_idle_.notify_all();
    if (wake_ >= 0) set_event(wake_);
    if (receiver_.joinable()) receiver_.join();
    if (sender_.joinable()) sender_.join();
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
    if (event_ >= 0) ::close(std::exchange(event_, -1));
}

uint8_t* Session::receive(uint32_t& size, int& error) {
    std::lock_guard lock(rx_consumer_mu_);
    if (uint8_t* packet = rx_.take(size)) return packet;
    // Empty: the event is cleared, and the next packet sets it. A packet committed between the
    // look above and the flag is seen by the look below, or the producer sees the flag.
    if (signalled_.exchange(false)) reset_event(event_);
    alertable_.store(true);
    if (uint8_t* packet = rx_.take(size)) return packet;
    error = rx_failure_.load() != 0 ? rx_failure_.load() : kErrorNoMoreItems;
    return nullptr;
}

void Session::release_received(const uint8_t* packet) {
    std::lock_guard lock(rx_consumer_mu_);
    rx_.release(packet);
}

uint8_t* Session::allocate_send(uint32_t size, int& error) {
    if (stopping_) {
        error = kErrorHandleEof;
        return nullptr;
    }
    std::lock_guard lock(tx_producer_mu_);
    uint8_t* packet = tx_.reserve(size);
    if (packet == nullptr) error = kErrorBufferOverflow;
    return packet;
}

void Session::send(uint8_t* packet) {
    {
        std::lock_guard lock(tx_producer_mu_);
        tx_.commit(packet);
    }
    if (tun_ < 0) {
        // A test taking packets may wait on the condition variable.
        if (takers_waiting_.load() > 0) {
            std::lock_guard lock(tx_consumer_mu_);
            taken_cv_.notify_all();
        }
    } else if (sender_idle_.exchange(0) != 0) {
        sender_idle_.notify_one();
    }
}

void Session::signal_reader() {
    if (!alertable_.exchange(false)) return;
    // The event first, then the flag that a receive finding the ring empty clears it by: a
    // receive in between leaves the event set for one wake-up that finds the ring empty, and
    // that one clears it.
    set_event(event_);
    signalled_.store(true);
}

bool Session::deliver(const uint8_t* data, uint32_t size) {
    {
        std::lock_guard lock(rx_producer_mu_);
        uint8_t* packet = rx_.reserve(size);
        if (packet == nullptr) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        std::memcpy(packet, data, size);
        rx_.commit(packet);
    }
    signal_reader();
    return true;
}

int32_t Session::take_sent(uint8_t* out, uint32_t cap, uint32_t timeout_ms) {
    std::unique_lock lock(tx_consumer_mu_);
    uint32_t size = 0;
    uint8_t* packet = tx_.take(size);
    if (packet == nullptr) {
        takers_waiting_.fetch_add(1);
        taken_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return (packet = tx_.take(size)) != nullptr; });
        takers_waiting_.fetch_sub(1);
        if (packet == nullptr) return -1;
    }
    std::memcpy(out, packet, std::min(size, cap));
    tx_.release(packet);
    return static_cast<int32_t>(size);
}

void Session::fail_receiving(int code) {
    rx_failure_.store(code);
    signal_reader();
}

void Session::receive_loop() {
    std::vector<uint8_t> buffer(kMaxPacket);
    while (!stopping_) {
        const ssize_t n = ::read(tun_, buffer.data(), buffer.size());
        if (n > 0) {
            (void)deliver(buffer.data(), static_cast<uint32_t>(n));
            continue;
        }
        const int err = errno;
        if (n < 0 && err == EINTR) continue;
        if (n < 0 && err == EAGAIN) {
            // The device is empty: sleep until it holds a packet or the session ends.
            pollfd waits[2] = {{tun_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
                fail_receiving(kErrorInvalidData);
                return;
            }
            continue;
        }
        // The device is gone (EBADFD, EIO) or the read is broken: the session is over.
        fail_receiving(n == 0 || err == EBADFD || err == EIO ? kErrorHandleEof : kErrorInvalidData);
        return;
    }
}

void Session::send_loop() {
    std::vector<std::pair<uint8_t*, uint32_t>> batch;
    batch.reserve(kSendBatch);
    for (;;) {
        std::unique_lock lock(tx_consumer_mu_);
        uint32_t size = 0;
        while (batch.size() < kSendBatch) {
            uint8_t* packet = tx_.take(size);
            if (packet == nullptr) break;
            batch.emplace_back(packet, size);
        }
        lock.unlock();
        if (batch.empty()) {
            if (stopping_) return;
            // Sleep until a send commits a packet; one that came before the flag is seen here.
            sender_idle_.store(1);
            lock.lock();
            const bool ready = tx_.ready();
            lock.unlock();
            if (!ready && !stopping_) sender_idle_.wait(1);
            sender_idle_.store(0);
            continue;
        }
        // Wintun drops what the system does not take; so does a TUN device's full queue.
        for (const auto& [packet, length] : batch) [[maybe_unused]] ssize_t n = ::write(tun_, packet, length);
        lock.lock();
        for (const auto& entry : batch) tx_.release(entry.first);
        lock.unlock();
        batch.clear();
    }
}

}  // namespace zelk::wintun_standin
