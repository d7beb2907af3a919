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
    {
        std::lock_guard lock(tx_mu_);
        ending_ = true;
    }
    tx_cv_.notify_all();
    if (wake_ >= 0) set_event(wake_);
    if (receiver_.joinable()) receiver_.join();
    if (sender_.joinable()) sender_.join();
    if (wake_ >= 0) ::close(std::exchange(wake_, -1));
    if (event_ >= 0) ::close(std::exchange(event_, -1));
}

uint8_t* Session::receive(uint32_t& size, int& error) {
    std::lock_guard lock(rx_mu_);
    if (uint8_t* packet = rx_.take(size)) return packet;
    if (signalled_) {
        reset_event(event_);
        signalled_ = false;
    }
    alertable_ = true;
    error = rx_failure_ != 0 ? rx_failure_ : kErrorNoMoreItems;
    return nullptr;
}

void Session::release_received(const uint8_t* packet) {
    std::lock_guard lock(rx_mu_);
    rx_.release(packet);
}

uint8_t* Session::allocate_send(uint32_t size, int& error) {
    std::lock_guard lock(tx_mu_);
    if (ending_) {
        error = kErrorHandleEof;
        return nullptr;
    }
    uint8_t* packet = tx_.reserve(size);
    if (packet == nullptr) error = kErrorBufferOverflow;
    return packet;
}

void Session::send(uint8_t* packet) {
    bool wake = false;
    {
        std::lock_guard lock(tx_mu_);
        tx_.commit(packet);
        // The sending thread is woken only when it sleeps; a test taking packets always is.
        wake = sender_idle_ || tun_ < 0;
        sender_idle_ = false;
    }
    if (wake) tx_cv_.notify_all();
}

void Session::signal_reader_locked() {
    alertable_ = false;
    if (!signalled_) {
        // Set under the ring's lock: a receive that empties the ring meanwhile resets it
        // only after this, never before, so the event is never left set over an empty ring.
        signalled_ = true;
        set_event(event_);
    }
}

bool Session::deliver(const uint8_t* data, uint32_t size) {
    std::lock_guard lock(rx_mu_);
    uint8_t* packet = rx_.reserve(size);
    if (packet == nullptr) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    std::memcpy(packet, data, size);
    rx_.commit(packet);
    if (alertable_) signal_reader_locked();
    return true;
}

int32_t Session::take_sent(uint8_t* out, uint32_t cap, uint32_t timeout_ms) {
    std::unique_lock lock(tx_mu_);
    uint8_t* packet = nullptr;
    uint32_t size = 0;
    if (!tx_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return (packet = tx_.take(size)) != nullptr; })) {
        return -1;
    }
    std::memcpy(out, packet, std::min(size, cap));
    tx_.release(packet);
    return static_cast<int32_t>(size);
}

void Session::fail_receiving(int code) {
    std::lock_guard lock(rx_mu_);
    rx_failure_ = code;
    signal_reader_locked();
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
    std::unique_lock lock(tx_mu_);
    for (;;) {
        uint32_t size = 0;
        while (batch.size() < kSendBatch) {
            uint8_t* packet = tx_.take(size);
            if (packet == nullptr) break;
            batch.emplace_back(packet, size);
        }
        if (batch.empty()) {
            if (ending_) return;
            sender_idle_ = true;
            tx_cv_.wait(lock);
            continue;
        }
        lock.unlock();
        // Wintun drops what the system does not take; so does a TUN device's full queue.
        for (const auto& [packet, length] : batch) [[maybe_unused]] ssize_t n = ::write(tun_, packet, length);
        lock.lock();
        for (const auto& entry : batch) tx_.release(entry.first);
        batch.clear();
    }
}

}  // namespace zelk::wintun_standin
